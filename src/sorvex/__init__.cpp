// The extension module itself: `import sorvex` runs this. It makes the module behave as a package, installs
// the finder that creates every submodule of the table on its first import, loads the library in its fixed
// order (which registers every shipped adapter) and defines the facade RAG.
#include "runtime/lookup.hpp"
#include "runtime/async_gen.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/yaml_document.hpp"
#include "sorvex/module_table.hpp"

namespace {
namespace SORVEX_UNIT {
using sorvex::rt::truthy;

// Finder and loader in one object on sys.meta_path; it answers only for names in the module table.
struct ModuleFinder {
  py::object find_spec(const py::str& fullname, const py::object& /*path*/, const py::object& /*target*/,
                       const py::object& self) const {
    const sorvex::rt::ModuleEntry* entry = sorvex::find_module(fullname.cast<std::string>().c_str());
    if (entry == nullptr) return py::none();
    py::handle spec_class = SORVEX_CACHED_ATTR("importlib.machinery", "ModuleSpec");
    return spec_class(fullname, self, py::arg("is_package") = entry->package);
  }

  static void exec_module(py::module_ module) {
    std::string name = module.attr("__name__").cast<std::string>();
    const sorvex::rt::ModuleEntry* entry = sorvex::find_module(name.c_str());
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


// section.get(key, default): a present key keeps its value, None included; a section that is not a
// mapping fails here with the interpreter's AttributeError.
py::object lookup(const py::object& section, const char* key, py::object fallback) {
  return section.attr("get")(key, fallback);
}

// A text setting's value, which must be a str or None (None is passed on, as a caller's None always was); any
// other value is a ConfigError naming the setting by its place in the configuration ('llm.model',
// 'fallback_llms[1].api_key', 'name'), with `bool_hint` added when the value is a bool. The message names only
// the value's type: a value the YAML reader built from aliases may be a list of a billion shared elements.
py::object text_value(py::object value, const std::string& where, const char* key, const char* bool_hint = "") {
  if (PyUnicode_Check(value.ptr()) || value.is_none()) return value;
  std::string name = where.empty() ? key : where + "." + key;
  std::string message = "RAG.from_config: '" + name + "' must be a str, not " + Py_TYPE(value.ptr())->tp_name + ".";
  if (PyBool_Check(value.ptr())) message += bool_hint;
  sorvex::rt::throw_exception(sorvex::rt::error_class("ConfigError")(message));
}

// A text setting: section.get(key, fallback) (see lookup), checked by text_value.
py::object text_setting(const py::object& section, const std::string& where, const char* key, py::object fallback) {
  return text_value(lookup(section, key, std::move(fallback)), where, key);
}

// output.mode: an OutputMode member as it is, else the text of a member's value. YAML reads an unquoted off
// (and on, yes, no) as a bool, so the error for a bool says to quote the mode.
py::object output_mode(const py::module_& settings, const py::object& section) {
  py::object mode_class = settings.attr("OutputMode");
  py::object value = lookup(section, "mode", py::str("off"));
  if (py::isinstance(value, mode_class)) return value;
  return mode_class(text_value(value, "output", "mode",
                               " In YAML an unquoted off, on, yes or no is a bool: write the mode in quotes,"
                               " as in mode: \"off\"."));
}

// The YAML document of the file at `path` (yaml_document::safe_load); the file is closed whatever parsing does.
py::object read_yaml(const py::object& path) {
  py::module_ yaml =
      sorvex::rt::import_or_explain("yaml", "Install 'pyyaml' to use RAG.from_config with a file.");
  py::object file = sorvex::rt::builtin("open")(path);
  py::object config;
  try {
    config = sorvex::yaml_document::safe_load(yaml, file);
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return config;
}

// factory.create(type, model=..., api_key=...) from the text settings of a section (the llm section, a
// fallback_llms entry, the embedder or the reranker); `where` names the section in errors.
py::object create_from(const char* factory, const py::object& section, const std::string& where,
                       const char* default_type) {
  py::object type = text_setting(section, where, "type", py::str(default_type));
  py::object model = text_setting(section, where, "model", py::str(""));
  py::object api_key = text_setting(section, where, "api_key", py::str(""));
  return attr_of("sorvex.application.factories", factory)
      .attr("create")(type, py::arg("model") = model, py::arg("api_key") = api_key);
}

// A provider of the llm section or of one fallback_llms entry.
py::object make_llm(const py::object& section, const std::string& where) {
  return create_from("LLMFactory", section, where, "openai");
}

py::object make_provider(const py::object& config) {
  py::object primary = make_llm(lookup(config, "llm", py::dict()), "llm");
  py::object fallbacks = lookup(config, "fallback_llms", py::list());
  if (!truthy(fallbacks)) return primary;
  py::list providers;
  providers.append(primary);
  size_t index = 0;
  for (py::handle entry : fallbacks) {
    std::string where = "fallback_llms[" + std::to_string(index++) + "]";
    providers.append(make_llm(py::reinterpret_borrow<py::object>(entry), where));
  }
  return attr_of("sorvex.infrastructure.llm_providers.fallback", "FallbackChain")(providers);
}

py::object from_config(py::object /*cls*/, py::object path_or_dict) {
  py::object config = PyUnicode_Check(path_or_dict.ptr()) ? read_yaml(path_or_dict) : path_or_dict;
  py::module_ factories = py::module_::import("sorvex.application.factories");
  py::module_ settings = py::module_::import("sorvex.domain.entities.config");

  py::object llm = make_provider(config);
  py::object e = lookup(config, "embedder", py::dict());
  py::object embedder = create_from("EmbedderFactory", e, "embedder", "openai");
  py::object s = lookup(config, "store", py::dict());
  py::object store_type = text_setting(s, "store", "type", py::str("in-memory"));
  py::object collection = text_setting(s, "store", "collection", py::str("default"));
  py::object url = text_setting(s, "store", "url", py::str(""));
  py::object store = factories.attr("VectorStoreFactory")
                         .attr("create")(store_type, py::arg("collection") = collection, py::arg("url") = url);
  py::object r = lookup(config, "retrieval", py::dict());
  py::object retrieval = settings.attr("RetrievalConfig")(
      py::arg("top_k") = lookup(r, "top_k", py::int_(20)), py::arg("top_n") = lookup(r, "top_n", py::int_(5)),
      py::arg("score_threshold") = lookup(r, "score_threshold", py::float_(0.45)),
      py::arg("min_results") = lookup(r, "min_results", py::int_(1)));
  py::object o = lookup(config, "output", py::dict());
  py::object output = settings.attr("OutputConfig")(py::arg("mode") = output_mode(settings, o));
  py::object memory = py::none();
  py::object m = lookup(config, "memory", py::none());
  if (truthy(m)) {
    py::object summary_prompt = text_setting(m, "memory", "summary_prompt", py::str("memory-summarizer-v1"));
    memory = settings.attr("MemoryConfig")(
        py::arg("summary_prompt") = summary_prompt,
        py::arg("max_turns_before_summary") = lookup(m, "max_turns_before_summary", py::int_(6)));
  }
  py::object reranker = py::none();
  py::object rr = lookup(config, "reranker", py::none());
  if (truthy(rr)) {
    reranker = create_from("RerankerFactory", rr, "reranker", "cross-encoder");
  }

  py::object registry = attr_of("sorvex.infrastructure.prompts.in_memory_registry", "InMemoryPromptRegistry")();
  py::object retriever = attr_of("sorvex.infrastructure.retrievers.vector_retriever", "VectorRetriever")(
      py::arg("embedder") = embedder, py::arg("store") = store);
  py::object name = text_setting(config, "", "name", py::str("config-agent"));
  py::object prompt = text_setting(config, "", "prompt", py::str("default-rag"));
  py::object agent_config =
      settings.attr("AgentConfig")(py::arg("name") = name, py::arg("prompt_name") = prompt,
                                   py::arg("retrieval") = retrieval, py::arg("output") = output,
                                   py::arg("memory") = memory);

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

// RAG.quickstart: one agent from registry keys or ready instances. Text is a key, anything else an instance
// used as it is; only the provider receives the extra keyword arguments.
py::object quickstart(py::object /*cls*/, py::object store, py::object llm, py::object embedder, py::object reranker,
                      py::object prompt, py::object top_k, py::object top_n, py::object score_threshold,
                      py::kwargs kwargs) {
  py::module_ factories = py::module_::import("sorvex.application.factories");
  auto resolve = [&](const char* factory, const py::object& value) -> py::object {
    return PyUnicode_Check(value.ptr()) ? factories.attr(factory).attr("create")(value) : value;
  };
  py::object provider = PyUnicode_Check(llm.ptr()) ? factories.attr("LLMFactory").attr("create")(llm, **kwargs) : llm;
  py::object embedder_ = resolve("EmbedderFactory", embedder);
  py::object store_ = resolve("VectorStoreFactory", store);
  py::object registry = attr_of("sorvex.infrastructure.prompts.in_memory_registry", "InMemoryPromptRegistry")();
  py::object retriever = attr_of("sorvex.infrastructure.retrievers.vector_retriever", "VectorRetriever")(
      py::arg("embedder") = embedder_, py::arg("store") = store_);
  py::module_ settings = py::module_::import("sorvex.domain.entities.config");
  py::object retrieval = settings.attr("RetrievalConfig")(py::arg("top_k") = top_k, py::arg("top_n") = top_n,
                                                          py::arg("score_threshold") = score_threshold);
  py::object config = settings.attr("AgentConfig")(py::arg("name") = "quickstart-agent", py::arg("prompt_name") = prompt,
                                                   py::arg("retrieval") = retrieval);

  py::module_ stages = py::module_::import("sorvex.application.stages");
  py::object pipeline = attr_of("sorvex.application.pipeline", "PipelineBuilder")();
  pipeline.attr("add_stage")(stages.attr("RetrieverStage")(py::arg("retriever") = retriever), "retrieve");
  if (!reranker.is_none()) {
    // Resolved only now, after the other adapters: an unknown reranker key fails after they were built.
    pipeline.attr("add_stage")(
        stages.attr("RerankerStage")(py::arg("reranker") = resolve("RerankerFactory", reranker)), "rerank");
  }
  pipeline.attr("add_stage")(
      stages.attr("GeneratorStage")(py::arg("llm") = provider, py::arg("registry") = registry), "generate");
  py::object checkpointer = attr_of("sorvex.infrastructure.checkpointers.memory", "InMemoryCheckpointer")();
  py::object graph = pipeline.attr("build")(py::arg("checkpointer") = checkpointer);
  return attr_of("sorvex.application.agents.rag_agent", "RAGAgent")(py::arg("graph") = graph,
                                                                    py::arg("config") = config);
}

void define_facade(py::module_& m) {
  py::dict ns;
  ns["quickstart"] = sorvex::rt::class_method(
      "quickstart", &quickstart, py::arg("store"), py::arg("llm") = "openai", py::arg("embedder") = "openai",
      py::arg("reranker") = py::none(), py::arg("prompt") = "default-rag", py::arg("top_k") = 20,
      py::arg("top_n") = 5, py::arg("score_threshold") = 0.45);
  ns["from_config"] = sorvex::rt::class_method("from_config", &from_config, py::arg("path_or_dict"));
  ns["graph"] = sorvex::rt::class_method(
      "graph", [](py::object) { return attr_of("sorvex.application.graph.builder", "GraphBuilder")(); });
  ns["quickstart"].attr("__func__").attr("__doc__") =
      "Build a fully wired RAGAgent with sensible defaults.\n\n"
      "Strings are resolved through the AdapterRegistry.\n"
      "Passing a built instance bypasses resolution.";
  ns["from_config"].attr("__func__").attr("__doc__") = "Build a RAGAgent from a YAML file path or a config dict.";
  ns["graph"].attr("__func__").attr("__doc__") = "Return a blank GraphBuilder for full graph API access.";
  sorvex::rt::define_class(m, "RAG", kRagDoc, ns);
  py::list all;
  all.append("RAG");
  m.attr("__all__") = all;
}

// ---- Start-up ------------------------------------------------------------------------------------------------
// Importing the package loads the library in a fixed order. Every adapter module registers its class under its
// key as it loads, so after these steps every shipped adapter can be created by key. The names of the first
// steps stay reachable from the package; only RAG is declared public.

struct LoadStep {
  const char* module;
  std::vector<const char*> names;
};

const std::vector<LoadStep>& load_steps() {
  static const std::vector<LoadStep> steps = {
      {"sorvex.application.agents.rag_agent", {"RAGAgent"}},
      {"sorvex.application.agents.rag_agent_builder", {"RAGAgentBuilder"}},
      {"sorvex.application.factories", {"EmbedderFactory", "LLMFactory", "RerankerFactory", "VectorStoreFactory"}},
      {"sorvex.application.graph.builder", {"GraphBuilder"}},
      {"sorvex.application.graph.state", {"RAGState"}},
      {"sorvex.application.pipeline.builder", {"PipelineBuilder"}},
      {"sorvex.application.stages.generator", {"GeneratorStage"}},
      {"sorvex.application.stages.reranker", {"RerankerStage"}},
      {"sorvex.application.stages.retriever", {"RetrieverStage"}},
      {"sorvex.domain.entities.config", {"AgentConfig", "OutputMode", "RetrievalConfig"}},
      {"sorvex.domain.interfaces.embedder", {"BaseEmbedder"}},
      {"sorvex.domain.interfaces.llm", {"BaseLLMProvider"}},
      {"sorvex.domain.interfaces.reranker", {"BaseReranker"}},
      {"sorvex.domain.interfaces.vector_store", {"VectorStoreAdapter"}},
      {"sorvex.infrastructure.checkpointers.memory", {"InMemoryCheckpointer"}},
      {"sorvex.infrastructure.prompts.in_memory_registry", {"InMemoryPromptRegistry"}},
      {"sorvex.infrastructure.retrievers.vector_retriever", {"VectorRetriever"}},
      // The adapter packages, each loaded whole; loading them registers their adapters' keys.
      {"sorvex.infrastructure.llm_providers", {}},
      {"sorvex.infrastructure.embedders", {}},
      {"sorvex.infrastructure.vector_stores", {}},
      {"sorvex.infrastructure.rerankers", {}},
      {"sorvex.infrastructure.chunkers", {}},
  };
  return steps;
}

void load_library(py::module_& m) {
  for (const LoadStep& step : load_steps()) {
    // An adapter package this build does not have yet is left out; every other step must load.
    if (sorvex::find_module(step.module) == nullptr) continue;
    py::module_ module = py::module_::import(step.module);
    for (const char* name : step.names) m.attr(name) = module.attr(name);
  }
}

// A failed start-up leaves nothing behind: no finder, no half-loaded modules, so a later import starts afresh.
void forget_library(const py::object& finder) {
  py::module_ sys = py::module_::import("sys");
  // Both are changed in place, whatever objects sys holds: a converted copy would be changed instead.
  // The finder's position is searched in a snapshot, then removed by identity from the live list.
  py::object meta_path = sys.attr("meta_path");
  py::tuple entries = sorvex::rt::snapshot(meta_path);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].ptr() != finder.ptr()) continue;
    if (PyList_Check(meta_path.ptr()) && static_cast<Py_ssize_t>(i) < PyList_GET_SIZE(meta_path.ptr()) &&
        PyList_GET_ITEM(meta_path.ptr(), i) == finder.ptr()) {
      meta_path.attr("pop")(i);
    } else {
      meta_path.attr("remove")(finder);
    }
    break;
  }
  py::object modules = sys.attr("modules");
  for (py::handle name : sorvex::rt::snapshot(modules.attr("keys")())) {
    if (!PyUnicode_Check(name.ptr())) continue;
    std::string text = name.cast<std::string>();
    if (text == "sorvex" || text.rfind("sorvex.", 0) == 0) modules.attr("pop")(name, py::none());
  }
}

void init_package(py::module_& m) {
  m.doc() =
      "sorvex \u2014 Clean-architecture RAG library with graph orchestration and multi-provider LLMs.\n\n"
      "Three-line quickstart:\n"
      "    from sorvex import RAG; from sorvex.domain import Query\n"
      "    agent = RAG.quickstart(store=\"in-memory\")\n"
      "    print((await agent.ainvoke(Query(text=\"What is RAG?\"))).output)\n";
  m.attr("__path__") = py::list();
  m.attr("__package__") = "sorvex";
  sorvex::rt::init_runtime(m);
  sorvex::rt::init_async_iterators(m);

  if (py::detail::get_type_info(typeid(ModuleFinder)) == nullptr) {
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
  } else {
    m.attr("_ModuleFinder") = py::type::of<ModuleFinder>();  // a retried import after a failed start-up
  }

  // One finder per process, ahead of the path-based finders so nothing on disk shadows a submodule.
  py::module_ sys = py::module_::import("sys");
  py::object finder = m.attr("_ModuleFinder")();
  sys.attr("meta_path").attr("insert")(0, finder);
  try {
    m.attr("_adapters") = sorvex::kit::describe();
    load_library(m);
    define_facade(m);
  } catch (...) {
    forget_library(finder);
    throw;
  }
}

}  // namespace SORVEX_UNIT
}  // namespace

// The module's entry points. The execution step is written out (rather than taken from PYBIND11_MODULE) so
// that a failing start-up raises the failing step's own exception, a ModuleNotFoundError for a missing
// dependency say, instead of a generic "initialization failed" ImportError.
PYBIND11_MODULE_PYINIT(sorvex)

int pybind11_exec_sorvex(PyObject* module) {
  try {
    py::detail::ensure_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
    if (py::detail::get_cached_module(m.attr("__spec__").attr("name")) == nullptr) {
      SORVEX_UNIT::init_package(m);
      py::detail::cache_completed_module(m);
    }
    return 0;
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (py::builtin_exception& error) {
    error.set_error();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_ImportError, error.what());
  }
  return -1;
}
