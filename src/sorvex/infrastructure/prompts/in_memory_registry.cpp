// sorvex.infrastructure.prompts.in_memory_registry: InMemoryPromptRegistry, prompts kept in a dict and
// seeded with the library's two built-in prompts.
#include "runtime/errors.hpp"
#include "runtime/lookup.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

namespace {

constexpr const char* kRegistryDoc =
    "Prompt registry backed by an in-memory dict.\n\n"
    "Pre-seeded with default RAG prompts; zero external setup required.\n"
    "SRP: get/register PromptTemplate by name. Pattern: Strategy.";

py::object get(py::object self, py::object name) {
  py::object store = self.attr("_store");
  py::object found = rt::lookup(store, name);
  if (found) return rt::make_ok(found);
  py::object names = rt::builtin("sorted")(store);  // a new list, whatever `_store` holds
  py::str message = py::str("Prompt '{!s}' not found. Available: {!r}").format(name, names);
  return rt::make_err(rt::error_class("PromptError")(message));
}

}  // namespace

SORVEX_MODULE(infrastructure_prompts_in_memory_registry, m) {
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

  py::dict ns;
  ns["__init__"] = rt::method("__init__", [](py::object self) {
    py::dict store;
    py::object defaults = py::module_::import("sorvex.infrastructure.prompts.in_memory_registry").attr("_DEFAULT_PROMPTS");
    for (py::handle template_ : defaults) store[template_.attr("name")] = template_;
    self.attr("_store") = store;
  });
  ns["get"] = rt::method("get", &get, py::arg("name"));
  ns["register"] = rt::method(
      "register", [](py::object self, py::object template_) { self.attr("_store")[template_.attr("name")] = template_; },
      py::arg("template"));
  ns["get"].attr("__doc__") = "Return Ok(the PromptTemplate named name) or Err(PromptError).";
  ns["register"].attr("__doc__") = "Store template under its name, replacing an earlier one; returns None.";
  rt::define_class(m, "InMemoryPromptRegistry", kRegistryDoc, ns);
}
