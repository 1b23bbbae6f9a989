#include "sorvex/infrastructure/adapter.hpp"

#include <algorithm>
#include <cmath>

#include "runtime/async_with.hpp"

namespace sorvex::kit {
namespace {
namespace SORVEX_UNIT {

constexpr Entry kEntries[] = {
#define SORVEX_ADAPTER(package, module, Class, contract_ns, key, flags, extra, pip, client) adapters::Class,
#include "sorvex/adapters.def"
#undef SORVEX_ADAPTER
};

py::object text_or_none(const char* text) { return text ? py::object(py::str(text)) : py::object(py::none()); }

}  // namespace SORVEX_UNIT
}  // namespace

std::span<const Entry> all() { return SORVEX_UNIT::kEntries; }

py::tuple describe() {
  py::list lines;
  for (const Entry& e : SORVEX_UNIT::kEntries) {
    lines.append(py::make_tuple(py::str(e.category), SORVEX_UNIT::text_or_none(e.key),
                                py::str(e.module), py::str(e.cls), SORVEX_UNIT::text_or_none(e.extra)));
  }
  return py::tuple(lines);
}

py::module_ client_library(const Entry& entry) {
  std::string message = std::string("Install '") + entry.pip + "' to use " + entry.cls + ".";
  return rt::import_or_explain(entry.client, message.c_str());
}

namespace {
namespace SORVEX_UNIT {

constexpr const char* kLoopAttribute = "_sorvex_clients";
constexpr double kCloseTimeout = 5.0;  // seconds; also what a bad `close_timeout` falls back to
// Turns of the loop granted, after the deadline, to the closes it cancelled: enough for a cancelled close
// waiting in asyncio.gather to see its children cancelled and take the gathered outcome (three turns), so
// nothing is left for asyncio to report as never retrieved. A close that ignores its cancellation gets no more.
constexpr int kTurnsAfterCancelling = 8;

constexpr const char* kLoopClientsDoc =
    "The library's clients made for one event loop: _clients maps each key to (client, closer), closer None\n"
    "when the client closes by its own aclose()/close(), or to the task still making the client. The loop\n"
    "keeps it in its attribute _sorvex_clients, so nothing else refers to the clients, whose connections refer\n"
    "to the loop: a loop never closed goes with them. It stands in for the loop's close() (_close: the loop's\n"
    "own): the loop first closes its clients inside itself, all within one deadline of close_timeout seconds,\n"
    "then its own close() runs and the holder leaves the loop.";

// A kept entry of `_clients`: (client, closer).
bool is_made(py::handle entry) { return PyTuple_Check(entry.ptr()) && PyTuple_GET_SIZE(entry.ptr()) == 2; }

py::object logger() { return SORVEX_CACHED_ATTR("logging", "getLogger")(py::str("sorvex.infrastructure")); }

// An ordinary failure to close a client: worth a line at debug level, nothing more (a server already gone,
// say). Neither the client nor its key is named: either may carry a credential.
void log_close_failure(const py::object& failure) {
  logger().attr("debug")(py::str("closing a client of an event loop failed: %s: %s"),
                         py::str(Py_TYPE(failure.ptr())->tp_name), py::str(failure));
}

// How a client closes: `closer(client)` when one was given with it, else the client's own aclose(), close() or
// asynchronous context exit; the awaitable that gives, or an empty object when it finished at once or there is
// no way.
py::object start_close(const py::object& client, const py::object& closer) {
  py::object result;
  if (!closer.is_none()) {
    result = closer(client);
  } else {
    for (const char* name : {"aclose", "close"}) {
      py::object method = py::getattr(client, name, py::none());
      if (method.is_none()) continue;
      result = method();
      break;
    }
    if (!result) {
      py::object exit = py::getattr(py::type::handle_of(client), "__aexit__", py::none());
      if (exit.is_none()) return py::object();
      result = exit(client, py::none(), py::none(), py::none());
    }
  }
  return rt::is_awaitable(result) ? result : py::object();
}

// Starts closing every client the holder keeps now and lets them go; what is still being made stays. Every
// close is started, whatever one raises: an ordinary failure (its server is gone, say) is logged at debug
// level and that client let go as it is; the first other exception (an interrupt) is kept in `severe`, for
// the caller to raise once the closes have run. Returns the tasks of the closes that did not finish at once.
py::list start_closing(const py::object& self, py::object& severe) {
  py::dict clients = dict_attribute(self, "_clients");
  py::list items = py::reinterpret_steal<py::list>(PyDict_Items(clients.ptr()));
  if (!items) throw py::error_already_set();
  py::list tasks;
  for (py::handle item : items) {
    py::object key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0));
    py::object entry = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
    if (!is_made(entry)) continue;
    if (PyDict_DelItem(clients.ptr(), key.ptr()) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();  // a closer run before took it out itself
    }
    py::object failure;
    try {
      py::object closing = start_close(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 0)),
                                       py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 1)));
      if (closing) tasks.append(SORVEX_CACHED_ATTR("asyncio", "ensure_future")(closing));
    } catch (...) {
      failure = rt::exception_from_current();
    }
    if (!failure) continue;
    if (rt::is_ordinary(failure)) {
      log_close_failure(failure);
    } else if (!severe) {
      severe = failure;
    }
  }
  return tasks;
}

// Cancels a close that ran out of time and lets it go: a task so marked may be left pending when the loop
// closes without asyncio logging it (a plain future has no such mark, and a cancelled one is done).
void let_go(py::handle closing) {
  closing.attr("cancel")();
  if (PyObject_SetAttrString(closing.ptr(), "_log_destroy_pending", Py_False) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
}

// The holder's close_timeout in seconds: a finite number >= 0, else (None, a text, NaN, a negative number, an
// attribute that fails to read) the default, so no setting can keep a loop from closing.
double close_timeout(const py::object& self) {
  PyObject* value = PyObject_GetAttrString(self.ptr(), "close_timeout");
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return kCloseTimeout;
  }
  double seconds = -1.0;
  if (PyFloat_Check(value) || PyLong_Check(value)) seconds = PyFloat_AsDouble(value);
  Py_DECREF(value);
  if (seconds == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();  // an int too large for a float
  }
  return std::isfinite(seconds) && seconds >= 0.0 ? seconds : kCloseTimeout;
}

// _LoopClients.aclose: closes every client the holder keeps, all at once inside the running loop, and those
// made while they close. A close that fails is let go (logged at debug level when the failure is ordinary);
// one still running at the deadline (close_timeout seconds from the start) is cancelled and let go without a
// word from the loop, after a few turns in which the cancelled closes may finish. The first exception other
// than an ordinary failure, raised by a closer or inside a closing task, is raised once every close has run.
rt::Task<py::object> close_all(py::object self) {
  rt::Held<> loop = SORVEX_CACHED_ATTR("asyncio", "get_running_loop")();
  double deadline = loop.attr("time")().cast<double>() + close_timeout(self);
  rt::Held<> severe;
  while (true) {
    rt::Held<py::list> tasks = start_closing(self, severe);
    if (tasks.empty()) break;
    double left = std::max(0.0, deadline - loop.attr("time")().cast<double>());
    rt::Held<> waiting = SORVEX_CACHED_ATTR("asyncio", "wait")(tasks, py::arg("timeout") = left);
    rt::Held<py::tuple> outcome = co_await rt::await_py(std::move(waiting));
    for (py::handle task : py::reinterpret_borrow<py::set>(outcome[0])) {
      if (rt::truthy(task.attr("cancelled")())) continue;
      py::object failure = task.attr("exception")();  // seen: asyncio logs none
      if (failure.is_none()) continue;
      if (rt::is_ordinary(failure)) {
        log_close_failure(failure);
      } else if (!severe) {
        severe = failure;
      }
    }
    rt::Held<py::set> late = py::reinterpret_borrow<py::set>(outcome[1]);
    if (late.empty()) continue;
    for (py::handle task : late) let_go(task);  // the deadline has passed
    for (int turn = 0; turn < kTurnsAfterCancelling; ++turn) {
      bool pending = false;
      for (py::handle task : late) pending = pending || !rt::truthy(task.attr("done")());
      if (!pending) break;
      co_await rt::await_py(SORVEX_CACHED_ATTR("asyncio", "sleep")(0));
    }
    for (py::handle task : late) {
      if (rt::truthy(task.attr("done")()) && !rt::truthy(task.attr("cancelled")())) task.attr("exception")();
    }
    break;
  }
  if (severe) rt::throw_exception(severe);
  co_return py::none();
}

// Whether the loop's `close` attribute is still the one the holder put there.
bool close_is_ours(const py::object& self, const py::dict& attributes) {
  return rt::get_or(attributes, SORVEX_STR("close"), py::none()).is(self.attr("_stand_in"));
}

// The holder leaves the loop: its attribute _sorvex_clients goes, and the loop's `close` is put back as it was
// found, unless something installed after the holder (another library's wrapper) holds that attribute now.
void leave(const py::object& self, const py::object& loop) {
  py::dict attributes = dict_attribute(loop, "__dict__");
  if (!rt::get_or(attributes, SORVEX_STR(kLoopAttribute), py::none()).is(self)) return;
  rt::call_method(attributes, SORVEX_STR("pop"), {SORVEX_STR(kLoopAttribute), py::none()});
  if (!close_is_ours(self, attributes)) return;
  py::object replaced = self.attr("_replaced");
  if (replaced.is_none()) {
    rt::call_method(attributes, SORVEX_STR("pop"), {SORVEX_STR("close"), py::none()});
  } else {
    attributes["close"] = replaced;
  }
}

// The loop's close() while the holder keeps its clients: closes them inside the loop first, unless the loop
// cannot run now (it is running, closed, another loop runs in this thread, or it is being collected: the
// holder's weak reference to it is gone before a collected loop's finaliser calls close), then the loop's
// own close(). The holder then leaves the loop, and what the closing raised (an interrupt) goes on.
void close_loop(py::object self) {
  py::object loop = self.attr("_loop")();
  py::object own_close = self.attr("_close");
  py::object failure;
  try {
    bool can_run = !loop.is_none() && !rt::truthy(loop.attr("is_closed")()) &&
                   !rt::truthy(loop.attr("is_running")()) &&
                   SORVEX_CACHED_ATTR("asyncio", "_get_running_loop")().is_none();
    if (can_run && PyDict_Size(dict_attribute(self, "_clients").ptr()) > 0) {
      loop.attr("run_until_complete")(self.attr("aclose")());
    }
  } catch (...) {
    failure = rt::exception_from_current();
  }
  own_close();
  if (!loop.is_none()) leave(self, loop);
  if (failure) rt::throw_exception(failure);
}

// _LoopClients._settle(key, closer, making): the done callback of the task making the client kept under `key`.
// A client made is kept as (client, closer); a make that failed or was cancelled leaves the key free, so the
// next caller tries again (its failure reached every caller waiting for it, and is marked seen here).
void settle(py::object self, py::object key, py::object closer, py::object making) {
  bool cancelled = rt::truthy(making.attr("cancelled")());
  py::object failure = cancelled ? py::object(py::none()) : making.attr("exception")();
  py::dict clients = dict_attribute(self, "_clients");
  if (!rt::get_or(clients, key, py::none()).is(making)) return;
  if (cancelled || !failure.is_none()) {
    rt::call_method(clients, SORVEX_STR("pop"), {key, py::none()});
    return;
  }
  if (PyDict_SetItem(clients.ptr(), key.ptr(), py::make_tuple(making.attr("result")(), closer).ptr()) < 0) {
    throw py::error_already_set();
  }
}

// The running loop's holder, made and given to the loop on first use: it becomes the loop's attribute
// _sorvex_clients and stands in for its close().
py::object holder_of(const py::object& loop) {
  py::object held = py::getattr(loop, kLoopAttribute, py::none());
  py::handle holder_class = SORVEX_CACHED_ATTR("sorvex.infrastructure", "_LoopClients");
  if (Py_IS_TYPE(held.ptr(), reinterpret_cast<PyTypeObject*>(holder_class.ptr()))) return held;
  py::object holder = py::reinterpret_borrow<py::object>(holder_class)();
  holder.attr("_clients") = py::dict();
  py::object loop_ref = py::reinterpret_steal<py::object>(PyWeakref_NewRef(loop.ptr(), nullptr));
  if (!loop_ref) throw py::error_already_set();
  holder.attr("_loop") = loop_ref;
  holder.attr("_close") = loop.attr("close");
  py::dict attributes;
  try {
    attributes = dict_attribute(loop, "__dict__");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_TypeError)) throw;
    throw py::type_error(std::string("the event loop ") + Py_TYPE(loop.ptr())->tp_name +
                         " takes no attributes: sorvex keeps each loop's clients on the loop");
  }
  holder.attr("_replaced") = rt::get_or(attributes, SORVEX_STR("close"), py::none());  // put back when it leaves
  py::object stand_in = holder.attr("_close_loop");
  holder.attr("_stand_in") = stand_in;
  attributes["close"] = stand_in;
  attributes[SORVEX_STR(kLoopAttribute)] = holder;
  return holder;
}

// The holder of the running loop, or an empty object when it has none.
py::object running_holder() {
  py::object loop = SORVEX_CACHED_ATTR("asyncio", "get_running_loop")();
  PyObject* held = PyObject_GetAttr(loop.ptr(), SORVEX_STR(kLoopAttribute).ptr());
  if (held == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  }
  py::object holder = py::reinterpret_steal<py::object>(held);
  if (!Py_IS_TYPE(holder.ptr(), reinterpret_cast<PyTypeObject*>(
                                    SORVEX_CACHED_ATTR("sorvex.infrastructure", "_LoopClients").ptr()))) {
    return py::object();
  }
  return holder;
}

}  // namespace SORVEX_UNIT
}  // namespace

py::dict dict_attribute(py::handle obj, const char* name) {
  py::object found = py::reinterpret_borrow<py::object>(obj).attr(name);
  if (!PyDict_Check(found.ptr())) {
    throw py::type_error(std::string(Py_TYPE(obj.ptr())->tp_name) + "." + name + " must be a dict, not " +
                         Py_TYPE(found.ptr())->tp_name);
  }
  return py::reinterpret_borrow<py::dict>(found);
}

py::object loop_lookup(py::handle key) {
  py::object holder = SORVEX_UNIT::running_holder();
  if (!holder) return py::object();
  py::object entry = rt::get_or(dict_attribute(holder, "_clients"), key, py::none());
  if (!SORVEX_UNIT::is_made(entry)) return py::object();
  return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 0));
}

py::object keep_for_loop(py::handle key, const py::object& client, const py::object& closer) {
  py::object holder = SORVEX_UNIT::holder_of(SORVEX_CACHED_ATTR("asyncio", "get_running_loop")());
  if (PyDict_SetItem(dict_attribute(holder, "_clients").ptr(), key.ptr(), py::make_tuple(client, closer).ptr()) < 0) {
    throw py::error_already_set();
  }
  return client;
}

py::object loop_client(py::handle key, const std::function<py::object()>& make) {
  if (py::object client = loop_lookup(key)) return client;
  return keep_for_loop(key, make());
}

py::object loop_client_async(py::handle key, const std::function<py::object()>& make, const py::object& closer) {
  py::object holder = SORVEX_UNIT::holder_of(SORVEX_CACHED_ATTR("asyncio", "get_running_loop")());
  py::dict clients = dict_attribute(holder, "_clients");
  py::object making = rt::get_or(clients, key, py::none());
  if (SORVEX_UNIT::is_made(making)) {
    return rt::ready_coroutine(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(making.ptr(), 0)),
                               "_LoopClients.client");
  }
  if (!rt::truthy(SORVEX_CACHED_ATTR("asyncio", "isfuture")(making))) {
    making = SORVEX_CACHED_ATTR("asyncio", "ensure_future")(make());
    py::object settle = SORVEX_CACHED_ATTR("functools", "partial")(holder.attr("_settle"), key, closer);
    making.attr("add_done_callback")(settle);  // before any caller's: the key is settled before they resume
    if (PyDict_SetItem(clients.ptr(), key.ptr(), making.ptr()) < 0) throw py::error_already_set();
  }
  return SORVEX_CACHED_ATTR("asyncio", "shield")(making);
}

void define_loop_clients(py::module_& m) {
  py::dict ns;
  ns["close_timeout"] = py::float_(SORVEX_UNIT::kCloseTimeout);
  ns["aclose"] = rt::method("aclose", [](py::object self) {
    return rt::to_coroutine(SORVEX_UNIT::close_all(std::move(self)), "_LoopClients.aclose");
  });
  ns["_close_loop"] = rt::method("_close_loop", SORVEX_UNIT::close_loop);
  ns["_settle"] = rt::method("_settle", SORVEX_UNIT::settle, py::arg("key"), py::arg("closer"), py::arg("making"));
  rt::define_class(m, "_LoopClients", SORVEX_UNIT::kLoopClientsDoc, ns);
}

py::object define_singleton(py::module_& m, const char* name, const char* doc, py::dict ns) {
  ns["__doc__"] = py::str(doc);
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  for (auto [key, value] : ns) {
    if (rt::is_method(value)) value.attr("__qualname__") = std::string(name) + "." + py::str(key).cast<std::string>();
  }
  py::object metaclass = py::module_::import("sorvex.shared.singleton").attr("SingletonMeta");
  py::object cls = metaclass(name, py::tuple(), ns);
  m.attr(name) = cls;
  return cls;
}

py::object registry(const contracts::Contract& contract) {
  if (contract.registry == nullptr) throw py::value_error(std::string(contract.name) + " has no adapter registry");
  return py::module_::import("sorvex.shared.registry").attr("AdapterRegistry").attr(contract.registry)();
}

void load_package(py::module_& m, const char* package) {
  const std::string name(package);
  py::list names;
  for (const Entry& e : SORVEX_UNIT::kEntries) {
    if (name != e.package || (e.flags & on_request)) continue;
    py::object cls = py::module_::import(e.module).attr(e.cls);
    if (e.flags & exported) {
      m.attr(e.cls) = cls;
      names.append(e.cls);
    }
  }
  m.attr("__all__") = names;
  for (const Entry& e : SORVEX_UNIT::kEntries) {
    if (name == e.package && (e.flags & late) && e.key) registry(*e.contract).attr("register")(e.key, m.attr(e.cls));
  }
}

std::string qualname(const char* cls, const char* op) { return std::string(cls) + "." + op; }

namespace {
namespace SORVEX_UNIT {

// The awaitable of obj.aclose(), or a null object when obj has no such method.
py::object aclose_of(const py::object& obj) {
  PyObject* method = PyObject_GetAttr(obj.ptr(), SORVEX_STR("aclose").ptr());
  if (method == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
  }
  PyObject* closing = PyObject_CallNoArgs(method);
  Py_DECREF(method);
  if (closing == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(closing);
}

}  // namespace SORVEX_UNIT
}  // namespace

rt::AsyncGen awaited_items(py::object awaitable) {
  rt::Held<> source = co_await rt::await_py(std::move(awaitable));
  rt::Held<> it = source.attr("__aiter__")();
  rt::Held<> stopped;  // what the consumer raised at our co_yield: aclose's GeneratorExit, athrow's error
  while (!stopped) {
    rt::Held<> item = co_await rt::next_item(it);
    if (!item) co_return;  // the source ended and closed itself
    try {
      co_yield std::move(item);
    } catch (...) {
      stopped = rt::exception_from_current();
    }
  }
  // The consumer stopped early. Dropped unclosed, the iterator and the stream would hold the vendor's response
  // open until the event loop finalised them, or for good once the loop is gone: close both (each that has
  // aclose, the iterator first) before the signal goes on. A failure to close goes on instead, as one raised
  // in a `finally` block does, with the signal as its context.
  rt::Held<> failure;
  const py::object* targets[] = {&it, &source};
  for (const py::object* target : targets) {
    if (target == &source && source.is(it)) break;
    try {
      rt::Held<> closing = SORVEX_UNIT::aclose_of(*target);
      if (closing) co_await rt::await_py(std::move(closing));
    } catch (...) {
      if (!failure) failure = rt::exception_from_current();
    }
  }
  if (!failure) rt::throw_exception(stopped);
  if (!failure.is(stopped)) {
    PyObject* context = PyException_GetContext(failure.ptr());
    if (context == nullptr) {
      PyException_SetContext(failure.ptr(), Py_NewRef(stopped.ptr()));
    } else {
      Py_DECREF(context);
    }
  }
  rt::throw_exception(failure);
}

namespace detail {

rt::AsyncGen relay(std::function<rt::AsyncGen()> open, py::object (*piece)(const py::object&), py::handle family) {
  rt::Held<> failure;
  rt::AsyncGen source;
  try {
    source = open();
  } catch (...) {
    failure = rt::exception_from_current();
  }
  open = nullptr;  // what it captured is the source's now; the collector cannot see inside a std::function
  if (failure) rt::raise_as(failure, family);
  rt::GenDelegate inner(std::move(source));
  rt::Held<> thrown;  // what the consumer raised at our co_yield: passed on into the source
  while (true) {
    rt::Held<> item;
    bool ended = false;
    try {
      if (thrown) {
        item = co_await inner.throw_in(thrown.take());
      } else {
        item = co_await inner.next();
      }
      if (!item) {
        ended = true;
      } else if (piece != nullptr) {
        item = piece(item);
      }
    } catch (...) {
      failure = rt::exception_from_current();
    }
    if (failure) rt::raise_as(failure, family);
    if (ended) break;
    if (!item) continue;
    try {
      co_yield std::move(item);
    } catch (...) {
      thrown = rt::exception_from_current();
    }
  }
}

}  // namespace detail

Adapter::Adapter(py::module_& m, const Entry& entry, const char* doc) : m_(m), entry_(entry), doc_(doc) {
  if (!entry.contract->structural) {  // a Protocol's implementations need not derive from it
    base_ = py::module_::import(entry.contract->module).attr(entry.contract->name);
  }
}

Adapter& Adapter::base(py::object cls) {
  base_ = std::move(cls);
  return *this;
}

Adapter& Adapter::constant(const char* name, py::object value) {
  ns_[name] = std::move(value);
  return *this;
}

Adapter& Adapter::bind(const contracts::OpView& op, rt::MethodBody body) {
  py::object fn = rt::make_method(op.name, domain::parameters_of(op), std::move(body));
  if (op.doc != nullptr) fn.attr("__doc__") = op.doc;
  ns_[op.name] = fn;
  return *this;
}

Adapter& Adapter::doc(const char* name, const char* text) {
  ns_[name].attr("__doc__") = text;
  return *this;
}

py::object Adapter::define() {
  py::tuple bases = base_ ? py::make_tuple(base_) : py::tuple();
  py::object cls = rt::define_class(m_, entry_.cls, doc_, ns_, bases);
  if (entry_.key != nullptr && !(entry_.flags & late)) registry(*entry_.contract).attr("register")(entry_.key, cls);
  return cls;
}

}  // namespace sorvex::kit
