// sorvex.infrastructure.tracing.langsmith_tracer: LangSmithTracer, an observer of the pipeline event bus
// holding a LangSmith client and a project name. Its handlers accept NodeStarted, NodeCompleted and
// GraphCompleted and finish at once: nothing is read, sent or recorded, so an attached tracer never fails
// or slows a run beyond the bus's own calls.
#include <utility>

#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/infrastructure/adapter.hpp"

namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kTracerDoc =
    "Observer of PipelineEventBus for LangSmith: attach() subscribes handlers for NodeStarted, NodeCompleted\n"
    "and GraphCompleted, which accept each event and finish at once. Pattern: Observer.";

py::object handler(const char* name, const char* qualname) {
  return rt::method(name, [qualname](py::object self, py::object event) {
    (void)self;
    (void)event;
    return rt::ready_coroutine(py::none(), qualname);
  }, py::arg("event"));
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_tracing_langsmith_tracer, m) {
  py::dict ns;
  ns["__init__"] = rt::method(
      "__init__",
      [](py::object self, py::object project_name, py::object api_key) {
        py::object client_class =
            rt::import_or_explain("langsmith", "Install 'langsmith' to use LangSmithTracer.").attr("Client");
        self.attr("_client") = rt::given(api_key) ? client_class(py::arg("api_key") = api_key) : client_class();
        self.attr("_project") = project_name;
      },
      py::arg("project_name") = py::str("sorvex"), py::arg("api_key") = py::str(""));
  ns["attach"] = rt::method(
      "attach",
      [](py::object self, py::object bus) {
        py::module_ events = py::module_::import("sorvex.shared.events");
        bus.attr("subscribe")(events.attr("NodeStarted"), self.attr("_on_node_started"));
        bus.attr("subscribe")(events.attr("NodeCompleted"), self.attr("_on_node_completed"));
        bus.attr("subscribe")(events.attr("GraphCompleted"), self.attr("_on_graph_completed"));
      },
      py::arg("bus"));
  ns["attach"].attr("__doc__") = "Subscribe this tracer's handlers for NodeStarted, NodeCompleted and GraphCompleted on bus.";
  sorvex::kit::refuse_pickling(ns);  // its client holds the api key
  ns["_on_node_started"] = handler("_on_node_started", "LangSmithTracer._on_node_started");
  ns["_on_node_completed"] = handler("_on_node_completed", "LangSmithTracer._on_node_completed");
  ns["_on_graph_completed"] = handler("_on_graph_completed", "LangSmithTracer._on_graph_completed");
  rt::define_class(m, "LangSmithTracer", kTracerDoc, ns);
}
