// sorvex.application.agents.rag_agent: RAGAgent, which answers a Query through a compiled graph.
//
// Per call it builds a fresh RAGState around the caller's own objects (query, history list, filter) and
// the agent's one AgentConfig, awaits the graph and maps Ok/Err to an AgentResponse. Nothing is copied:
// the response of a successful run holds the final state's own chunk and warning lists.
#include "runtime/async_gen.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/fields.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {
using sorvex::rt::truthy;

constexpr const char* kAgentDoc =
    "Answers a Query by running it through a compiled graph.\n"
    "SRP: query orchestration + response assembly. Does NOT build, inspect or validate the graph.\n"
    "Pattern: Facade over CompiledGraph.\n\n"
    "With stream on in the AgentConfig, ainvoke() puts the final state's unstarted token stream "
    "(stream_gen) into the response's metadata under \"stream\".";



// The run state of one call. QueryContext and RAGState only store their fields, so they are filled
// directly, every field in declaration order, with new containers where the records would make them.
py::object new_state(const py::object& self, const py::object& query, const py::object& history) {
  py::object own_history = truthy(history) ? history : py::object(py::list());
  py::object context = rt::fast_record(SORVEX_CACHED_ATTR("sorvex.domain.entities.query", "QueryContext"),
                                       {{SORVEX_STR("query"), query},
                                        {SORVEX_STR("session_id"), SORVEX_ATTR(query, "session_id")},
                                        {SORVEX_STR("history"), own_history}});
  py::object config = SORVEX_ATTR(self, "_config");
  py::object filter = SORVEX_ATTR(query, "metadata_filter");
  py::list chunks, warnings, parallel;
  py::dict scores, extra;
  py::handle none = Py_None;
  return rt::fast_record(SORVEX_CACHED_ATTR("sorvex.application.graph.state", "RAGState"),
                         {{SORVEX_STR("query_context"), context},
                          {SORVEX_STR("agent_config"), config},
                          {SORVEX_STR("metadata_filter"), filter},
                          {SORVEX_STR("chunks"), chunks},
                          {SORVEX_STR("reranker_scores"), scores},
                          {SORVEX_STR("answer"), none},
                          {SORVEX_STR("structured_answer"), none},
                          {SORVEX_STR("stream_gen"), none},
                          {SORVEX_STR("low_confidence"), Py_False},
                          {SORVEX_STR("retry_count"), py::int_(0)},
                          {SORVEX_STR("warnings"), warnings},
                          {SORVEX_STR("parallel_results"), parallel},
                          {SORVEX_STR("extra"), extra}});
}

py::object response(py::handle output, py::handle structured, py::handle chunks, py::handle warnings,
                    py::handle metadata) {
  return rt::fast_record(SORVEX_CACHED_ATTR("sorvex.domain.entities.response", "AgentResponse"),
                         {{SORVEX_STR("output"), output},
                          {SORVEX_STR("structured"), structured},
                          {SORVEX_STR("chunks"), chunks},
                          {SORVEX_STR("warnings"), warnings},
                          {SORVEX_STR("metadata"), metadata}});
}

py::object error_response(const py::object& result) {
  py::dict metadata;
  metadata[SORVEX_STR("error")] = py::str(SORVEX_ATTR(result, "error"));
  return response(Py_None, Py_None, py::list(), py::list(), metadata);
}

// The final state's answer, structured answer and its own two lists. With streaming on, the unstarted
// stream goes into the metadata: the response has no field of its own for it.
py::object success_response(const py::object& self, const py::object& result) {
  py::object state = SORVEX_ATTR(result, "value");
  py::dict metadata;
  if (truthy(SORVEX_ATTR(SORVEX_ATTR(self, "_config"), "stream"))) {
    metadata[SORVEX_STR("stream")] = SORVEX_ATTR(state, "stream_gen");
  }
  return response(SORVEX_ATTR(state, "answer"), SORVEX_ATTR(state, "structured_answer"),
                  SORVEX_ATTR(state, "chunks"), SORVEX_ATTR(state, "warnings"), metadata);
}

// graph.ainvoke(state, thread_id=thread_id), or graph.astream(...): the keyword is always passed.
py::object call_graph(const py::object& self, py::handle method, const py::object& state, const py::object& thread_id) {
  py::object graph = SORVEX_ATTR(self, "_graph");
  return rt::call_method(graph, method, {state, thread_id}, SORVEX_KWNAMES("thread_id"));
}

rt::Task<py::object> ainvoke(py::object self, py::object query, py::object thread_id, py::object history) {
  rt::Held<> state = new_state(self, query, history);
  rt::Held<> result = co_await rt::await_py(call_graph(self, SORVEX_STR("ainvoke"), state, thread_id));
  if (rt::is_err(result)) co_return error_response(result);
  co_return success_response(self, result);
}

// Relays the graph's states; closed early, it closes the graph's sequence too (outside the handler).
rt::AsyncGen astream(py::object self, py::object query, py::object thread_id, py::object history) {
  rt::Held<> state = new_state(self, query, history);
  rt::Held<> it = call_graph(self, SORVEX_STR("astream"), state, thread_id).attr("__aiter__")();
  rt::Held<> pending;
  while (true) {
    rt::Held<> item = co_await rt::next_item(it);
    if (!item) break;
    try {
      co_yield item;
    } catch (py::error_already_set& e) {
      pending = py::reinterpret_borrow<py::object>(e.value());
    }
    if (pending) break;
  }
  if (pending) {
    if (py::hasattr(it, "aclose")) {
      py::object closing = it.attr("aclose")();
      co_await rt::await_py(std::move(closing));
    }
    rt::throw_exception(pending);
  }
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(application_agents_rag_agent, m) {
  py::dict ns;
  ns["__init__"] = rt::method(
      "__init__",
      [](py::object self, py::object graph, py::object config) {
        self.attr("_graph") = graph;
        self.attr("_config") = config;
      },
      py::arg("graph"), py::arg("config"));
  ns["ainvoke"] = rt::method(
      "ainvoke",
      [](py::object self, py::object query, py::object thread_id, py::object history) {
        return rt::to_coroutine(ainvoke(std::move(self), std::move(query), std::move(thread_id), std::move(history)),
                                "RAGAgent.ainvoke");
      },
      py::arg("query"), py::kw_only(), py::arg("thread_id") = py::none(), py::arg("history") = py::none());
  ns["astream"] = rt::method(
      "astream",
      [](py::object self, py::object query, py::object thread_id, py::object history) {
        return rt::to_async_iterator(astream(std::move(self), std::move(query), std::move(thread_id), std::move(history)),
                                     "RAGAgent.astream");
      },
      py::arg("query"), py::kw_only(), py::arg("thread_id") = py::none(), py::arg("history") = py::none());
  ns["ainvoke"].attr("__doc__") =
      "Answer query; returns an AgentResponse (a failed run puts its error text in metadata['error']).";
  ns["astream"].attr("__doc__") = "Answer query; returns an async iterator of the run state after every node.";
  rt::define_class(m, "RAGAgent", kAgentDoc, ns);
}
