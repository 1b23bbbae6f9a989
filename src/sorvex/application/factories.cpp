// sorvex.application.factories: one factory per adapter category, each a front for its registry in
// AdapterRegistry. Adapter modules register their own classes; a factory only resolves a key and
// constructs, asking the registry anew on every call so keys registered later are found at once.
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {

struct Category {
  const char* factory;   // class name
  const char* accessor;  // AdapterRegistry's class-level accessor
  const char* creates;   // what the factory makes, for its documentation
};

constexpr Category kCategories[] = {
    {"LLMFactory", "llm", "BaseLLMProvider"},
    {"EmbedderFactory", "embedder", "BaseEmbedder"},
    {"VectorStoreFactory", "vector_store", "VectorStoreAdapter"},
    {"RerankerFactory", "reranker", "BaseReranker"},
    {"ChunkerFactory", "chunker", "BaseChunker"},
};

py::object registry(const char* accessor) {
  return SORVEX_CACHED_ATTR("sorvex.shared.registry", "AdapterRegistry").attr(accessor)();
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(application_factories, m) {
  py::module_::import("sorvex.shared.registry");
  for (const Category& c : kCategories) {
    const char* accessor = c.accessor;
    py::dict ns;
    ns["create"] = rt::class_method(
        "create",
        [accessor](py::object, py::object name, py::kwargs kwargs) {
          return registry(accessor).attr("create")(name, **kwargs);
        },
        py::arg("name"));
    ns["names"] = rt::class_method("names", [accessor](py::object) { return registry(accessor).attr("names")(); });
    ns["create"].attr("__func__").attr("__doc__") =
        "Return a new adapter of the class registered under name, called with the keyword arguments.";
    ns["names"].attr("__func__").attr("__doc__") = "Return the sorted keys registered in this category.";
    std::string doc = std::string("Creates ") + c.creates + " instances by name.\nDoes NOT know about concrete classes.";
    rt::define_class(m, c.factory, doc.c_str(), ns);
  }
}
