#include "sorvex/infrastructure/adapter.hpp"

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

constexpr const char* kLoopClientsDoc =
    "The library's clients made for one event loop. The loop keeps it (so a client, whose connections refer to "
    "the loop, never keeps a loop alive from outside) and closes it when it shuts down its asynchronous "
    "generators, as asyncio.run does before closing the loop: aclose() closes every client inside that loop.";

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

// _LoopClients.aclose: closes the clients one after another inside the loop. A client that fails to close
// (its server is gone, say) is let go: nothing more can be done for it, and the others still close.
rt::Task<py::object> close_all(py::object self) {
  py::object entries = self.attr("_entries");
  self.attr("_entries") = py::list();
  self.attr("_closed") = py::bool_(true);
  py::tuple clients = py::reinterpret_steal<py::tuple>(PySequence_Tuple(entries.ptr()));
  if (!clients) throw py::error_already_set();
  for (py::handle entry : clients) {
    py::object failure;
    try {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
      py::object closing = start_close(pair[0], pair[1]);
      if (closing) co_await rt::await_py(std::move(closing));
    } catch (...) {
      failure = rt::exception_from_current();
    }
    if (failure && !rt::is_ordinary(failure)) rt::throw_exception(failure);
  }
  // A closed connection finishes closing in a callback of the loop: one more turn runs it before the loop
  // may stop, so no socket outlives its loop.
  if (PyTuple_GET_SIZE(clients.ptr()) > 0) co_await rt::await_py(SORVEX_CACHED_ATTR("asyncio", "sleep")(0));
  co_return py::none();
}

// The holder of the running loop's clients, made and handed to the loop on first use; empty when the loop
// takes no attributes (an event loop written in C): its clients are then kept by the caches themselves.
py::object holder_of(const py::object& loop) {
  py::object held = py::reinterpret_steal<py::object>(PyObject_GetAttrString(loop.ptr(), kLoopAttribute));
  if (!held) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  py::handle holder_class = SORVEX_CACHED_ATTR("sorvex.infrastructure", "_LoopClients");
  bool reopened = false;
  if (held && Py_IS_TYPE(held.ptr(), reinterpret_cast<PyTypeObject*>(holder_class.ptr()))) {
    if (!rt::truthy(held.attr("_closed"))) return held;
    reopened = true;  // the loop runs on after shutting down its generators
  }
  py::object holder = py::reinterpret_borrow<py::object>(holder_class)();
  holder.attr("_entries") = py::list();
  holder.attr("_closed") = py::bool_(false);
  if (PyObject_SetAttrString(loop.ptr(), kLoopAttribute, holder.ptr()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_TypeError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    return py::object();
  }
  // The loop's first-iteration hook of asynchronous generators puts the holder among those that
  // loop.shutdown_asyncgens() closes. A loop that has already shut them down would only warn: its clients are
  // released with the loop.
  py::object hooks = SORVEX_CACHED_ATTR("sys", "get_asyncgen_hooks")();
  py::object firstiter = hooks.attr("firstiter");
  if (!reopened && !firstiter.is_none()) firstiter(holder);
  return holder;
}

// The client a cache entry names: a weak reference's referent (None once it is gone) or the client itself.
py::object entry_client(py::handle value) {
  if (!PyWeakref_CheckRef(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  return py::reinterpret_borrow<py::object>(value)();
}

// Lets go of the clients of a loop that was closed without shutting them down (which closes them): they can
// serve no other loop, and closing them would schedule work on a loop that is gone. Their connections are
// released as the clients are freed, with nothing sent to any loop.
void release_clients_of(const py::object& loop) {
  py::object held = py::reinterpret_steal<py::object>(PyObject_GetAttrString(loop.ptr(), kLoopAttribute));
  if (!held) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return;
  }
  if (!Py_IS_TYPE(held.ptr(), reinterpret_cast<PyTypeObject*>(
                                  SORVEX_CACHED_ATTR("sorvex.infrastructure", "_LoopClients").ptr()))) {
    return;
  }
  held.attr("_closed") = py::bool_(true);
  held.attr("_entries") = py::list();
}

// Removes the entries of loops that are gone or closed, and of clients that are gone (closed with their
// loop). Works on a snapshot of the items: asking a loop whether it is closed runs Python code, which may
// change the dict.
void drop_stale_entries(py::handle clients) {
  py::list items = py::reinterpret_steal<py::list>(PyDict_Items(clients.ptr()));
  if (!items) throw py::error_already_set();
  for (py::handle item : items) {
    py::object ref = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0));
    if (!PyWeakref_CheckRef(ref.ptr())) continue;
    py::object loop = ref();
    bool closed = !loop.is_none() && rt::truthy(loop.attr("is_closed")());
    if (!loop.is_none() && !closed && !entry_client(PyTuple_GET_ITEM(item.ptr(), 1)).is_none()) continue;
    if (closed) release_clients_of(loop);
    if (PyDict_DelItem(clients.ptr(), ref.ptr()) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();  // another caller dropped it first
    }
  }
}

}  // namespace SORVEX_UNIT
}  // namespace

namespace {
namespace SORVEX_UNIT {

py::dict checked_cache(py::handle clients) {
  if (!PyDict_Check(clients.ptr())) {
    throw py::type_error(std::string("a loop's client cache must be a dict, not ") + Py_TYPE(clients.ptr())->tp_name);
  }
  return py::reinterpret_borrow<py::dict>(clients);
}

// A weak reference to the running loop (a RuntimeError outside one).
py::object running_loop_ref() {
  py::object loop = SORVEX_CACHED_ATTR("asyncio", "get_running_loop")();
  py::object ref = py::reinterpret_steal<py::object>(PyWeakref_NewRef(loop.ptr(), nullptr));
  if (!ref) throw py::error_already_set();
  return ref;
}

}  // namespace SORVEX_UNIT
}  // namespace

py::object loop_lookup(py::handle clients) {
  py::dict cache = SORVEX_UNIT::checked_cache(clients);
  py::object ref = SORVEX_UNIT::running_loop_ref();
  PyObject* found = PyDict_GetItemWithError(cache.ptr(), ref.ptr());
  if (found == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  py::object client = SORVEX_UNIT::entry_client(found);
  return client.is_none() ? py::object() : client;
}

py::object keep_for_loop(py::handle clients, const py::object& client, const py::object& closer) {
  py::dict cache = SORVEX_UNIT::checked_cache(clients);
  py::object ref = SORVEX_UNIT::running_loop_ref();
  SORVEX_UNIT::drop_stale_entries(cache);
  py::object holder = SORVEX_UNIT::holder_of(ref());
  // The loop's holder keeps the client; the cache only points at it, so it keeps neither the client nor,
  // through the client's connections, the loop.
  py::object entry = client;
  if (holder) {
    entry = py::reinterpret_steal<py::object>(PyWeakref_NewRef(client.ptr(), nullptr));
    if (!entry) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
      PyErr_Clear();  // a client without weak references: the cache keeps it
      entry = client;
    }
  }
  if (PyDict_SetItem(cache.ptr(), ref.ptr(), entry.ptr()) < 0) throw py::error_already_set();
  if (holder) holder.attr("_entries").attr("append")(py::make_tuple(client, closer));
  return client;
}

py::object loop_client(py::handle clients, const std::function<py::object()>& make) {
  if (py::object client = loop_lookup(clients)) return client;
  return keep_for_loop(clients, make());
}

py::object loop_client(py::handle self, const char* attr, const std::function<py::object()>& make) {
  py::object clients = self.attr(attr);
  if (!PyDict_Check(clients.ptr())) {
    throw py::type_error(std::string(Py_TYPE(self.ptr())->tp_name) + "." + attr + " must be a dict, not " +
                         Py_TYPE(clients.ptr())->tp_name);
  }
  return loop_client(clients, make);
}

void define_loop_clients(py::module_& m) {
  py::dict ns;
  ns["aclose"] = rt::method("aclose", [](py::object self) {
    return rt::to_coroutine(SORVEX_UNIT::close_all(std::move(self)), "_LoopClients.aclose");
  });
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
  py::object source = co_await rt::await_py(std::move(awaitable));
  py::object it = source.attr("__aiter__")();
  py::object stopped;  // what the consumer raised at our co_yield: aclose's GeneratorExit, athrow's error
  while (!stopped) {
    py::object item = co_await rt::next_item(it);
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
  py::object failure;
  const py::object* targets[] = {&it, &source};
  for (const py::object* target : targets) {
    if (target == &source && source.is(it)) break;
    try {
      py::object closing = SORVEX_UNIT::aclose_of(*target);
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
  py::object failure;
  rt::AsyncGen source;
  try {
    source = open();
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure) rt::raise_as(failure, family);
  rt::GenDelegate inner(std::move(source));
  py::object thrown;  // what the consumer raised at our co_yield: passed on into the source
  while (true) {
    py::object item;
    bool ended = false;
    try {
      if (thrown) {
        item = co_await inner.throw_in(std::exchange(thrown, py::object()));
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
