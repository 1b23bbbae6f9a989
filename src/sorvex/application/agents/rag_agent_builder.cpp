// sorvex.application.agents.rag_agent_builder: RAGAgentBuilder, the fluent way to assemble a RAGAgent
// around a graph that is already compiled.
#include "runtime/errors.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {

// Gathers settings as plain attributes on the Python object and turns them into an AgentConfig and
// then a RAGAgent when build() runs. One template generates the setters; each writes a single
// attribute and returns the same builder, so calls can be chained in any order before build(). The
// constructor marks required settings with None, and that None is what build() later tests for.
// build() only reads the attributes, so a builder can be changed and built again, and agents built
// without a new pipeline() call run the same graph object.
constexpr const char* kBuilderDoc =
    "Fluent builder for RAGAgent.\n"
    "SRP: configuration assembly only. Does NOT compile graphs or run queries.\n"
    "Pattern: Builder.\n\n"
    "Setters store their argument unchanged and return the builder; build() checks the name, the prompt\n"
    "name and the compiled graph, in that order. checkpointer() and event_bus() are stored and not used:\n"
    "the agent runs with the checkpoint store and event bus its graph was compiled with.";

// A setter: stores its one argument in `field` and returns the builder.
template <class... Default>
py::object field_setter(const char* name, const char* field, const char* parameter, Default... default_value) {
  // The lambda keeps the pointer and not a copy of the text, so `field` must outlive the Python
  // method. The string literals passed in below do.
  auto store = [field](py::object self, py::object value) {
    self.attr(field) = value;
    return self;
  };
  // Without a default the Python argument is required. With one it may be left out: stream()
  // stores true, stream(False) stores False.
  if constexpr (sizeof...(Default) == 0) {
    return rt::method(name, store, py::arg(parameter));
  } else {
    // The pack expands to one py::arg per default, and `store` takes a single value, so at most
    // one default fits.
    return rt::method(name, store, (py::arg(parameter) = default_value)...);
  }
}

// Only None counts as missing. An empty string is a set value and passes.
void require(const py::object& self, const char* field, const char* message) {
  if (self.attr(field).is_none()) rt::throw_exception(rt::error_class("ConfigError")(message));
}

// The checks come before any object is constructed, and the first failure wins: a fresh builder
// reports the name, although the prompt and the graph are missing too.
py::object build(py::object self) {
  require(self, "_name", "RAGAgentBuilder requires a name.");
  require(self, "_prompt", "RAGAgentBuilder requires a prompt name.");
  require(self, "_pipeline", "RAGAgentBuilder requires a compiled pipeline/graph.");
  py::object config = SORVEX_CACHED_ATTR("sorvex.domain.entities.config", "AgentConfig")(
      py::arg("name") = self.attr("_name"), py::arg("prompt_name") = self.attr("_prompt"),
      py::arg("retrieval") = self.attr("_retrieval"), py::arg("output") = self.attr("_output"),
      py::arg("memory") = self.attr("_memory"), py::arg("stream") = self.attr("_stream"));
  return SORVEX_CACHED_ATTR("sorvex.application.agents.rag_agent", "RAGAgent")(
      py::arg("graph") = self.attr("_pipeline"), py::arg("config") = config);
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(application_agents_rag_agent_builder, m) {
  // Loads the module that build() takes RAGAgent from, so a failure to load it shows up here and
  // not at the first build().
  py::module_::import("sorvex.application.agents.rag_agent");
  py::dict ns;
  ns["__init__"] = rt::method("__init__", [](py::object self) {
    py::module_ config = py::module_::import("sorvex.domain.entities.config");
    self.attr("_name") = py::none();
    self.attr("_prompt") = py::none();
    self.attr("_pipeline") = py::none();
    // Created per builder, so two builders do not share one default config object.
    self.attr("_retrieval") = config.attr("RetrievalConfig")();
    self.attr("_output") = config.attr("OutputConfig")();
    // None is a valid final value here, because build() passes memory on without a check.
    self.attr("_memory") = py::none();
    self.attr("_stream") = false;
    self.attr("_checkpointer") = py::none();
    self.attr("_event_bus") = py::none();
  });
  ns["name"] = field_setter("name", "_name", "name");
  ns["prompt"] = field_setter("prompt", "_prompt", "prompt_name");
  ns["pipeline"] = field_setter("pipeline", "_pipeline", "compiled");
  ns["retrieval"] = field_setter("retrieval", "_retrieval", "config");
  ns["output"] = field_setter("output", "_output", "config");
  ns["memory"] = field_setter("memory", "_memory", "config");
  ns["stream"] = field_setter("stream", "_stream", "enabled", true);
  ns["checkpointer"] = field_setter("checkpointer", "_checkpointer", "cp");
  ns["event_bus"] = field_setter("event_bus", "_event_bus", "bus");
  ns["build"] = rt::method("build", &build);
  ns["name"].attr("__doc__") = "Set the agent's name; returns the builder.";
  ns["prompt"].attr("__doc__") = "Set the name of the system prompt; returns the builder.";
  ns["pipeline"].attr("__doc__") = "Set the compiled graph the agent runs; returns the builder.";
  ns["retrieval"].attr("__doc__") = "Set the RetrievalConfig; returns the builder.";
  ns["output"].attr("__doc__") = "Set the OutputConfig; returns the builder.";
  ns["memory"].attr("__doc__") = "Set the MemoryConfig; returns the builder.";
  ns["stream"].attr("__doc__") = "Switch token streaming on (off with False); returns the builder.";
  ns["checkpointer"].attr("__doc__") =
      "Store a checkpoint store, which build() does not use (the graph's own applies); returns the builder.";
  ns["event_bus"].attr("__doc__") =
      "Store an event bus, which build() does not use (the graph's own applies); returns the builder.";
  ns["build"].attr("__doc__") =
      "Return a new RAGAgent; ConfigError when the name, prompt name or compiled graph is missing.";
  rt::define_class(m, "RAGAgentBuilder", kBuilderDoc, ns);
}
