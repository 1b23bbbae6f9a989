// sorvex.shared.registry: key -> factory maps, one per adapter category.
#include "runtime/errors.hpp"
#include "runtime/lookup.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kTypedRegistryDoc =
    "Maps string keys to factories that produce instances of T.\n\n"
    "SRP: resolves a key to a factory; does not own the instances it creates.\n"
    "Pattern: Registry.";

constexpr const char* kAdapterRegistryDoc =
    "Global registries keyed by adapter category.\n\n"
    "Infrastructure adapters self-register at import time.";

// sorted() always makes a new list: converting a list in `_factories` to py::list would sort it in place.
py::object sorted_names(const py::object& self) { return rt::builtin("sorted")(self.attr("_factories")); }

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(shared_registry, m) {
  py::module_ typing = py::module_::import("typing");
  py::object T = rt::type_var(m, "T");

  py::dict ns;
  // Each instance gets its own dict, so equal names in two registries do not collide. The label is
  // used in the error text of create.
  ns["__init__"] = rt::method(
      "__init__",
      [](py::object self, py::object label) {
        self.attr("_label") = label;
        self.attr("_factories") = py::dict();
      },
      py::arg("label"));
  ns["register"] = rt::method(
      "register", [](py::object self, py::object name, py::object factory) { self.attr("_factories")[name] = factory; },
      py::arg("name"), py::arg("factory"));
  // Calls the registered factory on every request and keeps no result, so whether two calls share
  // an instance is up to the factory.
  ns["create"] = rt::method(
      "create",
      [](py::object self, py::object name, py::kwargs kwargs) -> py::object {
        // `_factories` is read where it is, whatever mapping sits there, never through a converted copy.
        py::object factory = rt::lookup(self.attr("_factories"), name);
        // A name stored with None is treated like an absent one and ends in RegistryError.
        if (!factory || factory.is_none()) {
          // Built as a Python str: label and name enter through str(), the names list through repr().
          py::str message = py::str("Unknown {!s} '{!s}'. Available: {!r}")
                                .format(self.attr("_label"), name, sorted_names(self));
          // The class is looked up by name and called with the finished message. An empty registry
          // labelled LLMProvider asked for x gives: Unknown LLMProvider 'x'. Available: [].
          rt::throw_exception(rt::error_class("RegistryError")(message));
        }
        // Keyword arguments reach the factory unchanged, and whatever it raises is passed on as it
        // is, not turned into a RegistryError.
        return factory(**kwargs);
      },
      py::arg("name"));
  ns["names"] = rt::method("names", [](py::object self) { return sorted_names(self); });
  ns["has"] = rt::method(
      "has", [](py::object self, py::object name) { return rt::contains(self.attr("_factories"), name); },
      py::arg("name"));
  ns["register"].attr("__doc__") = "Store factory under name, replacing any earlier one; returns None.";
  ns["create"].attr("__doc__") =
      "Return factory(**kwargs) for the factory registered under name; RegistryError for an unknown name.";
  ns["names"].attr("__doc__") = "Return a new sorted list of the registered names.";
  ns["has"].attr("__doc__") = "Return True when a factory is registered under name.";
  py::object typed = rt::define_class(m, "TypedRegistry", kTypedRegistryDoc, ns,
                                      py::make_tuple(typing.attr("Generic")[T]));

  // The registries are put into the class namespace before the class exists, so they are class
  // attributes created once, when this module is initialised.
  py::dict adapter_ns;
  // The first item is the accessor's name, the second the label shown in errors: llm gives the
  // attribute _llm and the class method llm().
  const std::pair<const char*, const char*> categories[] = {
      {"llm", "LLMProvider"}, {"embedder", "Embedder"}, {"vector_store", "VectorStore"},
      {"reranker", "Reranker"}, {"chunker", "Chunker"},  {"retriever", "Retriever"},
  };
  for (const auto& [category, label] : categories) {
    std::string attr = std::string("_") + category;
    adapter_ns[attr.c_str()] = typed(label);
    // The lambda owns a copy of attr because it outlives this round of the loop. Reading through
    // cls lets a subclass that sets its own _llm answer with that one, while other subclasses
    // share the inherited registry.
    adapter_ns[category] = rt::class_method(category, [attr](py::object cls) { return cls.attr(attr.c_str()); });
    std::string doc = std::string("Return the process-wide TypedRegistry of the ") + label + " category.";
    // The text is set on the function that the class method wraps.
    adapter_ns[category].attr("__func__").attr("__doc__") = doc;
  }
  rt::define_class(m, "AdapterRegistry", kAdapterRegistryDoc, adapter_ns);
}
