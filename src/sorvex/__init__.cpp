// The extension module itself: `import sorvex` runs this. It makes the module behave as a package and
// installs the finder that creates every submodule of the table on its first import.
#include "runtime/async_gen.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace {

// Finder and loader in one object on sys.meta_path; it answers only for names in the module table.
struct ModuleFinder {
  py::object find_spec(const py::str& fullname, const py::object& /*path*/, const py::object& /*target*/,
                       const py::object& self) const {
    const sorvex::rt::ModuleEntry* entry = sorvex::rt::find_module(fullname.cast<std::string>().c_str());
    if (entry == nullptr) return py::none();
    py::handle spec_class = SORVEX_CACHED_ATTR("importlib.machinery", "ModuleSpec");
    return spec_class(fullname, self, py::arg("is_package") = entry->package);
  }

  static void exec_module(py::module_ module) {
    std::string name = module.attr("__name__").cast<std::string>();
    const sorvex::rt::ModuleEntry* entry = sorvex::rt::find_module(name.c_str());
    if (entry == nullptr) throw py::import_error("sorvex has no module named '" + name + "'");
    entry->init(module);
  }
};


// ---- The facade RAG ------------------------------------------------------------------------------------------
// Its operations import what they build when they run, so `import sorvex` itself stays light.

constexpr const char* kRagDoc =
    "One-call facade that wires sensible defaults into a RAGAgent.\n"
    "SRP: convenience construction only. Owns nothing \u2014 delegates to builders.\n"
    "Does NOT add behaviour; every default is overridable.\n"
    "Pattern: Facade.";

py::object attr_of(const char* module, const char* name) { return py::module_::import(module).attr(name); }

bool truthy(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// section.get(key, default): a present key keeps its value, None included; a section that is not a
// mapping fails here with the interpreter's AttributeError.
py::object lookup(const py::object& section, const char* key, py::object fallback) {
  return section.attr("get")(key, fallback);
}

// One YAML document read with the safe loader; the file is closed whatever parsing does.
py::object read_yaml(const py::object& path) {
  py::module_ yaml =
      sorvex::rt::import_or_explain("yaml", "Install 'pyyaml' to use RAG.from_config with a file.");
  py::object file = sorvex::rt::builtin("open")(path);
  py::object config;
  try {
    config = yaml.attr("safe_load")(file);
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return config;
}

// A provider of the llm section or of one fallback_llms entry.
py::object make_llm(const py::object& section) {
  return attr_of("sorvex.application.factories", "LLMFactory")
      .attr("create")(lookup(section, "type", py::str("openai")), py::arg("model") = lookup(section, "model", py::str("")),
                      py::arg("api_key") = lookup(section, "api_key", py::str("")));
}

py::object make_provider(const py::object& config) {
  py::object primary = make_llm(lookup(config, "llm", py::dict()));
  py::object fallbacks = lookup(config, "fallback_llms", py::list());
  if (!truthy(fallbacks)) return primary;
  py::list providers;
  providers.append(primary);
  for (py::handle entry : fallbacks) providers.append(make_llm(py::reinterpret_borrow<py::object>(entry)));
  return attr_of("sorvex.infrastructure.llm_providers.fallback", "FallbackChain")(providers);
}

py::object from_config(py::object /*cls*/, py::object path_or_dict) {
  py::object config = PyUnicode_Check(path_or_dict.ptr()) ? read_yaml(path_or_dict) : path_or_dict;
  py::module_ factories = py::module_::import("sorvex.application.factories");
  py::module_ settings = py::module_::import("sorvex.domain.entities.config");

  py::object llm = make_provider(config);
  py::object e = lookup(config, "embedder", py::dict());
  py::object embedder = factories.attr("EmbedderFactory").attr("create")(
      lookup(e, "type", py::str("openai")), py::arg("model") = lookup(e, "model", py::str("")),
      py::arg("api_key") = lookup(e, "api_key", py::str("")));
  py::object s = lookup(config, "store", py::dict());
  py::object store = factories.attr("VectorStoreFactory").attr("create")(
      lookup(s, "type", py::str("in-memory")), py::arg("collection") = lookup(s, "collection", py::str("default")),
      py::arg("url") = lookup(s, "url", py::str("")));
  py::object r = lookup(config, "retrieval", py::dict());
  py::object retrieval = settings.attr("RetrievalConfig")(
      py::arg("top_k") = lookup(r, "top_k", py::int_(20)), py::arg("top_n") = lookup(r, "top_n", py::int_(5)),
      py::arg("score_threshold") = lookup(r, "score_threshold", py::float_(0.45)),
      py::arg("min_results") = lookup(r, "min_results", py::int_(1)));
  py::object o = lookup(config, "output", py::dict());
  py::object mode = settings.attr("OutputMode")(lookup(o, "mode", py::str("off")));
  py::object output = settings.attr("OutputConfig")(py::arg("mode") = mode);
  py::object memory = py::none();
  py::object m = lookup(config, "memory", py::none());
  if (truthy(m)) {
    memory = settings.attr("MemoryConfig")(
        py::arg("summary_prompt") = lookup(m, "summary_prompt", py::str("memory-summarizer-v1")),
        py::arg("max_turns_before_summary") = lookup(m, "max_turns_before_summary", py::int_(6)));
  }
  py::object reranker = py::none();
  py::object rr = lookup(config, "reranker", py::none());
  if (truthy(rr)) {
    reranker = factories.attr("RerankerFactory").attr("create")(
        lookup(rr, "type", py::str("cross-encoder")), py::arg("model") = lookup(rr, "model", py::str("")),
        py::arg("api_key") = lookup(rr, "api_key", py::str("")));
  }

  py::object registry = attr_of("sorvex.infrastructure.prompts.in_memory_registry", "InMemoryPromptRegistry")();
  py::object retriever = attr_of("sorvex.infrastructure.retrievers.vector_retriever", "VectorRetriever")(
      py::arg("embedder") = embedder, py::arg("store") = store);
  py::object agent_config = settings.attr("AgentConfig")(
      py::arg("name") = lookup(config, "name", py::str("config-agent")),
      py::arg("prompt_name") = lookup(config, "prompt", py::str("default-rag")), py::arg("retrieval") = retrieval,
      py::arg("output") = output, py::arg("memory") = memory);

  py::module_ stages = py::module_::import("sorvex.application.stages");
  py::object pipeline = attr_of("sorvex.application.pipeline", "PipelineBuilder")();
  pipeline.attr("add_stage")(stages.attr("RetrieverStage")(py::arg("retriever") = retriever), "retrieve");
  if (!reranker.is_none()) {
    pipeline.attr("add_stage")(stages.attr("RerankerStage")(py::arg("reranker") = reranker), "rerank");
  }
  pipeline.attr("add_stage")(stages.attr("GeneratorStage")(py::arg("llm") = llm, py::arg("registry") = registry),
                             "generate");
  py::object checkpointer = attr_of("sorvex.infrastructure.checkpointers.memory", "InMemoryCheckpointer")();
  py::object graph = pipeline.attr("build")(py::arg("checkpointer") = checkpointer);
  return attr_of("sorvex.application.agents.rag_agent", "RAGAgent")(py::arg("graph") = graph,
                                                                    py::arg("config") = agent_config);
}

void define_facade(py::module_& m) {
  py::dict ns;
  ns["from_config"] = sorvex::rt::class_method("from_config", &from_config, py::arg("path_or_dict"));
  ns["graph"] = sorvex::rt::class_method(
      "graph", [](py::object) { return attr_of("sorvex.application.graph.builder", "GraphBuilder")(); });
  ns["from_config"].attr("__func__").attr("__doc__") = "Build a RAGAgent from a YAML file path or a config dict.";
  ns["graph"].attr("__func__").attr("__doc__") = "Return a blank GraphBuilder for full graph API access.";
  sorvex::rt::define_class(m, "RAG", kRagDoc, ns);
  py::list all;
  all.append("RAG");
  m.attr("__all__") = all;
}

}  // namespace

PYBIND11_MODULE(sorvex, m) {
  m.attr("__path__") = py::list();
  m.attr("__package__") = "sorvex";
  sorvex::rt::init_runtime(m);
  sorvex::rt::init_async_iterators(m);

  py::class_<ModuleFinder>(m, "_ModuleFinder")
      .def(py::init<>())
      .def(
          "find_spec",
          [](py::object self, const py::str& fullname, const py::object& path, const py::object& target) {
            return self.cast<const ModuleFinder&>().find_spec(fullname, path, target, self);
          },
          py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none())
      .def("create_module", [](const ModuleFinder&, const py::object&) { return py::none(); })
      .def("exec_module", [](const ModuleFinder&, py::module_ module) { ModuleFinder::exec_module(module); })
      .def("invalidate_caches", [](const ModuleFinder&) {});

  // One finder per process, ahead of the path-based finders so nothing on disk shadows a submodule.
  py::list meta_path = py::module_::import("sys").attr("meta_path");
  meta_path.insert(0, m.attr("_ModuleFinder")());

  define_facade(m);
}
