// sorvex.application.routing.llm_router: LLMRouter asks a language model to pick a routing key.
#include "runtime/coroutine.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/application/stages/stage.hpp"
#include "sorvex/domain/interfaces/operations.hpp"

namespace contracts = sorvex::contracts;

namespace rt = sorvex::rt;
namespace stages = sorvex::stages;

namespace {
namespace SORVEX_UNIT {

// Picks a routing key by putting one question to a language model. route builds the messages from
// the state, awaits the model and passes the reply to choose, which checks it against the allowed
// keys. An Err from the model is not passed on: it leads to the first key just as an unknown
// answer does, so the order of the keys sets the default. The router keeps nothing between calls
// beyond what its constructor stored.
constexpr const char* kDoc =
    "Router that asks an LLM for one of a fixed list of keys.\n"
    "SRP: state \u2192 routing key via one LLM call. Falls back to the first key on an unusable reply.\n"
    "Pattern: Strategy (BaseRouter).";

// getattr(state, "query_context", None): only a missing attribute counts as none.
py::object query_context(py::handle state) {
  PyObject* value = PyObject_GetAttrString(state.ptr(), "query_context");
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
  }
  return py::reinterpret_steal<py::object>(value);
}

py::object query_text(py::handle state) {
  py::object context = query_context(state);
  // A context that is missing, None or otherwise false leads to the text of the state itself, so a
  // state that is the plain string refund is used as the query refund.
  if (stages::truthy(context)) return context.attr("query").attr("text");
  return py::str(state);
}

py::dict message(const char* role, py::handle content) {
  py::dict m;
  m["role"] = role;
  m["content"] = content;
  return m;
}

// The system prompt, then the question: the quoted query, the keys in single quotes, the output rule.
py::list build_messages(py::handle self, py::handle state) {
  py::list quoted;
  for (py::handle key : self.attr("_valid_keys")) quoted.append(py::str("'") + py::str(key) + py::str("'"));
  py::object keys = py::str(", ").attr("join")(quoted);
  // repr puts the query in quotes and escapes its line breaks, so a query of several lines stays
  // on one line of the prompt. For the keys search and chat the list reads 'search', 'chat'.
  py::object user = py::str("Given the query: ") + py::repr(query_text(state)) +
                    py::str("\nRespond with exactly one of these routing keys: ") + keys +
                    py::str(".\nOutput only the key, nothing else.");
  py::list messages;
  messages.append(message("system", self.attr("_system_prompt")));
  messages.append(message("user", user));
  return messages;
}

// White space off first, then any quotes; an exact key wins, anything else falls back to the first key.
py::object choose(py::handle self, py::handle reply) {
  py::object keys = self.attr("_valid_keys");
  if (stages::is_ok(reply)) {
    // A reply of "search" in double quotes with a line break after it becomes search. Letter case
    // is kept, so Search does not match the key search. Spaces inside the quotes also stay,
    // because white space is removed before the quotes are.
    py::object cleaned = reply.attr("value").attr("strip")().attr("strip")("'\"");
    int found = PySequence_Contains(keys.ptr(), cleaned.ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 1) return cleaned;
  }
  // The keys need at least one entry and must support indexing: an empty list raises IndexError
  // here, and a set cannot be indexed.
  return keys[py::int_(0)];
}

rt::Task<py::object> route(py::object self, py::object state) {
  // The messages are held in the coroutine's frame, so the list outlives the wait for the model.
  rt::Held<py::list> messages = build_messages(self, state);
  py::object asking = contracts::call_positional<contracts::llm::ainvoke>(self.attr("_llm"), messages);
  rt::Held<> reply = co_await rt::await_py(std::move(asking));
  co_return choose(self, reply);
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(application_routing_llm_router, m) {
  py::object base_router = py::module_::import("sorvex.domain.interfaces.graph").attr("BaseRouter");
  m.attr("BaseRouter") = base_router;
  py::dict ns;
  ns["__init__"] = rt::method(
      "__init__",
      [](py::object self, py::object llm, py::object system_prompt, py::object valid_keys) {
        self.attr("_llm") = llm;
        self.attr("_system_prompt") = system_prompt;
        // The caller's own object is stored, so keys added to that list later are offered and
        // accepted by later calls.
        self.attr("_valid_keys") = valid_keys;
      },
      py::arg("llm"), py::arg("system_prompt"), py::arg("valid_keys"));
  ns["route"] = rt::method(
      "route",
      [](py::object self, py::object state) {
        return rt::to_coroutine(route(std::move(self), std::move(state)), "LLMRouter.route");
      },
      py::arg("state"));
  ns["route"].attr("__doc__") = "Ask the language model for a routing key; returns the key (text).";
  // The base class matters to the graph: resolve_edge calls route only on instances of BaseRouter
  // and treats other routers as plain functions.
  rt::define_class(m, "LLMRouter", kDoc, ns, py::make_tuple(base_router));
}
