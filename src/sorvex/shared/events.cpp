// sorvex.shared.events: the immutable event records, PipelineWarning, and the in-process event bus.
#include "runtime/coroutine.hpp"
#include "runtime/fields.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/shared/events.hpp"

namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kBusDoc =
    "Pub/sub bus for pipeline events.\n\n"
    "SRP: routes events to registered handlers. Does NOT know about stages or agents.";

// A coroutine object in the interpreter's sense: native, the library's own, or a registered Coroutine.
bool is_coroutine(py::handle r) {
  if (r.is_none()) return false;  // the common case of a plain handler, without the ABC check
  if (PyCoro_CheckExact(r.ptr()) || Py_TYPE(r.ptr()) == rt::coroutine_type()) return true;
  int registered = PyObject_IsInstance(r.ptr(), SORVEX_CACHED_ATTR("collections.abc", "Coroutine").ptr());
  if (registered < 0) throw py::error_already_set();
  return registered == 1;
}

// handler(event), by one vectorcall.
py::object call_handler(const py::object& handler, const py::object& event) {
  PyObject* r = PyObject_CallOneArg(handler.ptr(), event.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

PyObject* g_bus_type = nullptr;

// Awaits the coroutine a handler returned, then goes on with the walk after that handler.
rt::Task<py::object> finish_delivery(py::object entry, py::object event, Py_ssize_t next, py::object pending) {
  co_await rt::await_py(std::move(pending));
  rt::Task<py::object> rest = sorvex::shared::deliver(std::move(entry), std::move(event), next);
  if (rest.get()) co_await std::move(rest);
  co_return py::none();
}

}  // namespace SORVEX_UNIT
}  // namespace

namespace sorvex::shared {

bool is_event_bus(py::handle bus) { return reinterpret_cast<PyObject*>(Py_TYPE(bus.ptr())) == SORVEX_UNIT::g_bus_type; }

py::object handlers_of(py::handle bus, py::handle cls) {
  py::object handlers = SORVEX_ATTR(bus, "_handlers");
  py::object entry;
  if (PyDict_Check(handlers.ptr())) {
    PyObject* found = PyDict_GetItemWithError(handlers.ptr(), cls.ptr());  // a defaultdict gains no entry
    if (found == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      return entry;
    }
    entry = py::reinterpret_borrow<py::object>(found);  // owned before anything else can run
  } else {
    PyObject* found = PyObject_GetItem(handlers.ptr(), cls.ptr());
    if (found == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();
      return entry;
    }
    entry = py::reinterpret_steal<py::object>(found);
  }
  if (PyList_Check(entry.ptr()) && PyList_GET_SIZE(entry.ptr()) == 0) return py::object();
  return entry;
}

rt::Task<py::object> deliver(py::object entry, py::object event, Py_ssize_t from) {
  if (!PyList_Check(entry.ptr())) {
    if (!PySequence_Check(entry.ptr()) || PyDict_Check(entry.ptr())) {
      PyErr_Format(PyExc_TypeError,
                   "PipelineEventBus._handlers must map an event class to a sequence of handlers, not %s",
                   Py_TYPE(entry.ptr())->tp_name);
      throw py::error_already_set();
    }
    // Walked over a snapshot, taken once: a tuple's snapshot is the tuple itself, so a walk resumed after a
    // handler's coroutine goes on in the same one.
    entry = py::reinterpret_steal<py::object>(PySequence_Tuple(entry.ptr()));
    if (!entry) throw py::error_already_set();
  }
  // A list is walked live: its size is read again at every step, and each handler is held for its call.
  const bool live = PyList_Check(entry.ptr());
  for (Py_ssize_t i = from; i < (live ? PyList_GET_SIZE(entry.ptr()) : PyTuple_GET_SIZE(entry.ptr())); ++i) {
    py::object handler =
        py::reinterpret_borrow<py::object>(live ? PyList_GET_ITEM(entry.ptr(), i) : PyTuple_GET_ITEM(entry.ptr(), i));
    py::object result = SORVEX_UNIT::call_handler(handler, event);
    if (SORVEX_UNIT::is_coroutine(result)) {
      return SORVEX_UNIT::finish_delivery(std::move(entry), std::move(event), i + 1, std::move(result));
    }
  }
  return rt::Task<py::object>();
}

// The live handler list of the event's exact class: entries added during the walk are called, removals
// shift the positions, and each handler's coroutine finishes before the next handler runs. `_handlers` is a
// plain attribute, so anything may sit there: a dict is looked up without creating an entry, another mapping
// by indexing (a missing key means no handlers). A list is walked live; any other sequence over a snapshot
// tuple; anything else is a TypeError.
rt::Task<py::object> emit_event(py::object self, py::object event) {
  rt::Held<> entry = handlers_of(self, reinterpret_cast<PyObject*>(Py_TYPE(event.ptr())));
  if (!entry) co_return py::none();
  rt::Task<py::object> pending = deliver(std::move(entry), std::move(event));
  if (pending.get()) co_await std::move(pending);
  co_return py::none();
}

}  // namespace sorvex::shared

SORVEX_MODULE(shared_events, m) {
  py::module_ typing = py::module_::import("typing");
  py::object str = py::module_::import("builtins").attr("str");
  py::object integer = py::module_::import("builtins").attr("int");
  py::object floating = py::module_::import("builtins").attr("float");

  auto event = [&](const char* name, std::initializer_list<rt::Field> fields) {
    return rt::define_record(m, name, fields, {.doc = nullptr, .frozen = true});
  };
  // Records without a documentation text of their own keep the dataclass signature as their doc.
  m.attr("NodeStarted") = event("NodeStarted", {{"node_name", str}, {"run_id", str}});
  m.attr("StageStarted") = m.attr("NodeStarted");
  event("NodeCompleted", {{"node_name", str}, {"run_id", str}, {"duration_ms", floating}});
  m.attr("StageCompleted") = m.attr("NodeCompleted");
  event("ConditionalRouteSelected", {{"src", str}, {"selected", str}, {"run_id", str}});
  event("GraphCompleted", {{"run_id", str}, {"steps", integer}, {"duration_ms", floating}});
  event("CheckpointSaveFailedWarning", {{"thread_id", str}, {"reason", str}});
  event("LLMFallbackEvent", {{"provider_tried", str}, {"provider_next", str}, {"reason", str}, {"run_id", str}});
  event("RetrievalCompleted", {{"run_id", str}, {"chunks_found", integer}, {"duration_ms", floating}});
  event("RerankCompleted",
        {{"run_id", str}, {"chunks_in", integer}, {"chunks_out", integer}, {"duration_ms", floating}});
  event("GenerationCompleted", {{"run_id", str}, {"tokens_used", integer}, {"duration_ms", floating}});
  event("PipelineWarning", {{"message", str}, {"stage", str}});

  py::object any = typing.attr("Any");
  rt::type_var(m, "E");
  m.attr("Handler") = typing.attr("Callable")[py::make_tuple(
      py::make_tuple(any), typing.attr("Optional")[typing.attr("Awaitable")[py::none()]])];

  py::dict ns;
  ns["__init__"] = rt::method("__init__", [](py::object self) {
    self.attr("_handlers") = SORVEX_CACHED_ATTR("collections", "defaultdict")(py::module_::import("builtins").attr("list"));
  });
  ns["subscribe"] = rt::method(
      "subscribe",
      [](py::object self, py::object event_type, py::object handler) {
        self.attr("_handlers")[event_type].attr("append")(handler);
      },
      py::arg("event_type"), py::arg("handler"));
  ns["unsubscribe"] = rt::method(
      "unsubscribe",
      [](py::object self, py::object event_type, py::object handler) {
        self.attr("_handlers")[event_type].attr("remove")(handler);
      },
      py::arg("event_type"), py::arg("handler"));
  ns["emit"] = rt::method(
      "emit",
      [](py::object self, py::object event) {
        return rt::to_coroutine(sorvex::shared::emit_event(std::move(self), std::move(event)),
                                "PipelineEventBus.emit");
      },
      py::arg("event"));
  ns["subscribe"].attr("__doc__") = "Add handler for events of exactly event_type; returns None.";
  ns["unsubscribe"].attr("__doc__") =
      "Remove the first subscription of handler for event_type (ValueError if none); returns None.";
  ns["emit"].attr("__doc__") =
      "Call the handlers of the event's own class in order, awaiting coroutines; returns None.";
  g_bus_type = rt::define_class(m, "PipelineEventBus", kBusDoc, ns).inc_ref().ptr();
}
