// sorvex.infrastructure.prompts.in_memory_registry: InMemoryPromptRegistry, prompts kept in a dict and
// seeded with the library's two built-in prompts.
#include "runtime/fields.hpp"
#include "runtime/lookup.hpp"
#include "sorvex/infrastructure/adapter.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;
namespace contracts = sorvex::contracts;

namespace {
namespace SORVEX_UNIT {

// Each registry instance holds its own dict in `_store`, mapping a prompt's name to its template.
// Construction fills it from the module's `_DEFAULT_PROMPTS` list, `register` adds or replaces
// entries, and `get` reads them, reporting an unknown name as an Err value instead of raising.
constexpr const char* kRegistryDoc =
    "Prompt registry backed by an in-memory dict.\n\n"
    "Pre-seeded with default RAG prompts; zero external setup required.\n"
    "SRP: get/register PromptTemplate by name. Pattern: Strategy.";

py::object get(py::object self, py::object name) {
  py::object store = SORVEX_ATTR(self, "_store");
  py::object found = rt::lookup(store, name);
  // Tests for a null handle, not Python truthiness, so a stored object that is falsy in Python
  // still counts as found.
  if (found) return rt::make_ok(found);
  py::object names = rt::builtin("sorted")(store);  // a new list, whatever `_store` holds
  // On a freshly built registry, asking for 'x' gives: Prompt 'x' not found. Available:
  // ['default-rag', 'memory-summarizer-v1'].
  py::str message = py::str("Prompt '{!s}' not found. Available: {!r}").format(name, names);
  return rt::make_err(contracts::family_class(contracts::Family::prompt)(message));
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_prompts_in_memory_registry, m) {
  namespace registry = contracts::prompt_registry;
  py::object prompt = py::module_::import("sorvex.domain.entities.prompt").attr("PromptTemplate");
  py::list defaults;
  defaults.append(prompt(py::arg("name") = "default-rag",
                         py::arg("template") =
                             "You are a helpful assistant. Answer the user's question using ONLY the provided "
                             "context. If the context does not contain enough information, say so."));
  defaults.append(prompt(py::arg("name") = "memory-summarizer-v1",
                         py::arg("template") = "Summarise the conversation history into a single concise paragraph "
                                               "that captures the key topics discussed."));
  m.attr("_DEFAULT_PROMPTS") = defaults;

  kit::Adapter(m, kit::adapters::InMemoryPromptRegistry, kRegistryDoc)
      .init([](py::object self) {
        // A new dict per instance keeps one registry's `register` calls out of the others; the
        // default template objects themselves are shared.
        py::dict store;
        // Read at each construction, so a change to the list reaches only registries built
        // afterwards.
        py::object defaults = py::module_::import(kit::adapters::InMemoryPromptRegistry.module).attr("_DEFAULT_PROMPTS");
        // Keyed by the template's own name, as in `register`: if two defaults shared a name, the
        // later would win.
        for (py::handle template_ : defaults) store[template_.attr("name")] = template_;
        self.attr("_store") = store;
      })
      .sync<registry::get>(get)
      .sync<registry::register_>(
          [](py::object self, py::object template_) { self.attr("_store")[template_.attr("name")] = template_; })
      .doc("get", "Return Ok(the PromptTemplate named name) or Err(PromptError).")
      .doc("register", "Store template under its name, replacing an earlier one; returns None.")
      .define();
}
