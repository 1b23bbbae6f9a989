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

// Removes the entries of loops that are gone or closed. Works on a snapshot of the items: asking a loop
// whether it is closed runs Python code, which may change the dict.
void drop_closed_loops(py::handle clients) {
  py::list items = py::reinterpret_steal<py::list>(PyDict_Items(clients.ptr()));
  if (!items) throw py::error_already_set();
  for (py::handle item : items) {
    py::object ref = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0));
    if (!PyWeakref_CheckRef(ref.ptr())) continue;
    py::object loop = ref();
    if (!loop.is_none() && !rt::truthy(loop.attr("is_closed")())) continue;
    if (PyDict_DelItem(clients.ptr(), ref.ptr()) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();  // another caller dropped it first
    }
  }
}

}  // namespace SORVEX_UNIT
}  // namespace

py::object loop_client(py::handle clients, const std::function<py::object()>& make) {
  if (!PyDict_Check(clients.ptr())) {
    throw py::type_error(std::string("a loop's client cache must be a dict, not ") + Py_TYPE(clients.ptr())->tp_name);
  }
  py::object loop = SORVEX_CACHED_ATTR("asyncio", "get_running_loop")();
  py::object ref = py::reinterpret_steal<py::object>(PyWeakref_NewRef(loop.ptr(), nullptr));
  if (!ref) throw py::error_already_set();
  PyObject* found = PyDict_GetItemWithError(clients.ptr(), ref.ptr());
  if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  SORVEX_UNIT::drop_closed_loops(clients);
  py::object client = make();
  PyObject* stored = PyDict_SetDefault(clients.ptr(), ref.ptr(), client.ptr());
  if (stored == nullptr) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(stored);
}

py::object loop_client(py::handle self, const char* attr, const std::function<py::object()>& make) {
  py::object clients = self.attr(attr);
  if (!PyDict_Check(clients.ptr())) {
    throw py::type_error(std::string(Py_TYPE(self.ptr())->tp_name) + "." + attr + " must be a dict, not " +
                         Py_TYPE(clients.ptr())->tp_name);
  }
  return loop_client(clients, make);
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
