#include "runtime/async_with.hpp"

#include "runtime/errors.hpp"

namespace sorvex::rt {
namespace {
namespace SORVEX_UNIT {

[[noreturn]] void raise_error(PyObject* type, const char* format, const char* name) {
  PyErr_Format(type, format, name);
  throw py::error_already_set();
}

// The special method `name` as the interpreter finds it for a statement: on the type, bound through its
// descriptor; a null object when the type has none.
py::object special_method(py::handle obj, py::handle name) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  PyObject* found = _PyType_Lookup(type, name.ptr());  // borrowed
  if (found == nullptr) return py::object();
  descrgetfunc get = Py_TYPE(found)->tp_descr_get;
  if (get == nullptr) return py::reinterpret_borrow<py::object>(found);
  PyObject* bound = get(found, obj.ptr(), reinterpret_cast<PyObject*>(type));
  if (bound == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(bound);
}

// A context manager without __aenter__ or __aexit__ fails as `async with` fails on this interpreter.
[[noreturn]] void raise_not_a_manager(py::handle manager, const char* method, bool is_exit) {
#if PY_VERSION_HEX < 0x030B0000
  (void)manager;
  (void)is_exit;
  PyErr_SetString(PyExc_AttributeError, method);
  throw py::error_already_set();
#else
  (void)method;
  const char* name = Py_TYPE(manager.ptr())->tp_name;
  if (is_exit) {
    raise_error(PyExc_TypeError,
                "'%.200s' object does not support the asynchronous context manager protocol (missed __aexit__ method)",
                name);
  }
  raise_error(PyExc_TypeError, "'%.200s' object does not support the asynchronous context manager protocol", name);
#endif
}

// What __aenter__/__aexit__ returned must be awaitable, with the interpreter's text when it is not.
py::object checked_awaitable(py::object value, const char* method) {
  if (is_awaitable(value)) return value;
  PyErr_Format(PyExc_TypeError, "'async with' received an object from %s that does not implement __await__: %.100s",
               method, Py_TYPE(value.ptr())->tp_name);
  throw py::error_already_set();
}

// __aexit__(None, None, None) after a normal end, __aexit__(type(exc), exc, exc.__traceback__) after a failure.
py::object call_exit(const py::object& exit, const py::object& failure) {
  PyObject* result;
  if (!failure) {
    PyObject* args[] = {Py_None, Py_None, Py_None};
    result = PyObject_Vectorcall(exit.ptr(), args, 3, nullptr);
  } else {
    PyObject* tb = PyException_GetTraceback(failure.ptr());  // new reference or null
    PyObject* args[] = {reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())), failure.ptr(), tb ? tb : Py_None};
    result = PyObject_Vectorcall(exit.ptr(), args, 3, nullptr);
    Py_XDECREF(tb);
  }
  if (result == nullptr) throw py::error_already_set();
  return checked_awaitable(py::reinterpret_steal<py::object>(result), "__aexit__");
}

py::object call_enter(const py::object& enter) {
  PyObject* result = PyObject_CallNoArgs(enter.ptr());
  if (result == nullptr) throw py::error_already_set();
  return checked_awaitable(py::reinterpret_steal<py::object>(result), "__aenter__");
}

// The async iterator of `async for` over `iterable`, found through the type's slots.
py::object async_iterator_of(const py::object& iterable) {
  PyAsyncMethods* am = Py_TYPE(iterable.ptr())->tp_as_async;
  if (am == nullptr || am->am_aiter == nullptr) {
    raise_error(PyExc_TypeError, "'async for' requires an object with __aiter__ method, got %.100s",
                Py_TYPE(iterable.ptr())->tp_name);
  }
  PyObject* it = am->am_aiter(iterable.ptr());
  if (it == nullptr) throw py::error_already_set();
  auto iterator = py::reinterpret_steal<py::object>(it);
  PyAsyncMethods* itam = Py_TYPE(it)->tp_as_async;
  if (itam == nullptr || itam->am_anext == nullptr) {
    raise_error(PyExc_TypeError, "'async for' received an object from __aiter__ that does not implement __anext__: %.100s",
                Py_TYPE(it)->tp_name);
  }
  return iterator;
}

py::object items_of(const py::object& entered, const py::object& attribute) {
  if (attribute.is_none()) return async_iterator_of(entered);
  return async_iterator_of(entered.attr(attribute));
}

// The awaitable of iterator.__anext__(), through the type's slot as `async for` takes it.
py::object anext_awaitable(const py::object& iterator) {
  PyObject* r = Py_TYPE(iterator.ptr())->tp_as_async->am_anext(iterator.ptr());
  if (r == nullptr) throw py::error_already_set();
  auto awaitable = py::reinterpret_steal<py::object>(r);
  if (!is_awaitable(awaitable)) {
    raise_error(PyExc_TypeError, "'async for' received an invalid object from __anext__: %.100s", Py_TYPE(r)->tp_name);
  }
  return awaitable;
}

// The next item, or a null object at StopAsyncIteration.
Task<py::object> next_of(py::object iterator) {
  py::object item;
  bool ended = false;
  try {
    item = co_await await_py(anext_awaitable(iterator));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_StopAsyncIteration)) throw;
    ended = true;
  }
  if (ended) co_return py::object();
  co_return item;
}

// An error raised while a failure was being handled carries that failure as its context, as the
// interpreter chains it inside an except clause.
void chain_context(const py::object& raised, const py::object& handled) {
  if (raised.is(handled)) return;
  PyObject* context = PyException_GetContext(raised.ptr());
  if (context != nullptr) {
    Py_DECREF(context);
    return;
  }
  PyException_SetContext(raised.ptr(), Py_NewRef(handled.ptr()));  // steals the reference
}

}  // namespace SORVEX_UNIT
}  // namespace

AsyncGen iterate_within(py::object manager, py::object attribute) {
  // Both methods are looked up before either runs, as `async with` does.
  Held<> enter = SORVEX_UNIT::special_method(manager, SORVEX_STR("__aenter__"));
  if (!enter) SORVEX_UNIT::raise_not_a_manager(manager, "__aenter__", false);
  Held<> exit = SORVEX_UNIT::special_method(manager, SORVEX_STR("__aexit__"));
  if (!exit) SORVEX_UNIT::raise_not_a_manager(manager, "__aexit__", true);
  Held<> entered = co_await await_py(SORVEX_UNIT::call_enter(enter));

  Held<> failure;
  Held<> iterator;
  try {
    iterator = SORVEX_UNIT::items_of(entered, attribute);
  } catch (...) {
    failure = exception_from_current();
  }
  while (!failure) {
    Held<> item;
    try {
      item = co_await SORVEX_UNIT::next_of(iterator);
    } catch (...) {
      failure = exception_from_current();
    }
    if (failure || !item) break;
    try {
      co_yield std::move(item);
    } catch (...) {
      failure = exception_from_current();  // athrow, aclose (GeneratorExit) or a cancellation at the yield
    }
  }
  iterator = py::object();  // the loop's iterator is gone before __aexit__ runs, as in the interpreter

  if (!failure) {
    co_await await_py(SORVEX_UNIT::call_exit(exit, py::object()));
    co_return;
  }
  Held<> exit_failure;
  try {
    py::object handled = co_await await_py(SORVEX_UNIT::call_exit(exit, failure));
    if (!truthy(handled)) exit_failure = failure;
  } catch (...) {
    exit_failure = exception_from_current();
  }
  if (!exit_failure) co_return;  // __aexit__ suppressed the failure: the iteration ends normally
  SORVEX_UNIT::chain_context(exit_failure, failure);
  throw_exception(exit_failure);
}

bool GenDelegate::Step::await_ready() {
  AsyncGen& gen = self->gen_;
  if (!gen.get()) return true;
  if (thrown && !self->started_) {  // never started: nothing of the body runs
    gen.reset();
    return true;
  }
  return false;
}

std::coroutine_handle<> GenDelegate::Step::enter(std::coroutine_handle<> outer) noexcept {
  AsyncGen::handle h = self->gen_.get();
  h.promise().continuation = outer;
  if (thrown) h.promise().injected = thrown;
  self->started_ = true;
  return h;
}

py::object GenDelegate::Step::await_resume() {
  if (awaiting != nullptr) detail::t_frame = awaiting;
  AsyncGen& gen = self->gen_;
  AsyncGen::handle h = gen.get();
  if (!h) {  // ended earlier, or closed before it started
    if (thrown && !instance_of(thrown, PyExc_GeneratorExit)) throw_exception(thrown);
    return py::object();
  }
  auto& promise = h.promise();
  if (!h.done()) {
    py::object item = std::move(promise.current);
    if (thrown && instance_of(thrown, PyExc_GeneratorExit)) {
      gen.reset();
      PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
      throw py::error_already_set();
    }
    return item;
  }
  py::object error = std::move(promise.error);
  gen.reset();
  if (!error) return py::object();
  raise_from_generator(std::move(error));
}

}  // namespace sorvex::rt
