#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#ifndef Py_T_PYSSIZET  // the member constants took these names in 3.12
#include <structmember.h>
#define Py_T_PYSSIZET T_PYSSIZET
#define Py_READONLY READONLY
#endif

namespace sorvex::rt {
namespace {
namespace SORVEX_UNIT {

PyTypeObject* g_coroutine_type = nullptr;

// The driver: a Python object that owns the outermost Task frame and plays the native coroutine.
struct CoroutineObject {
  PyObject_VAR_HEAD  // ob_size: the length of `name` with its terminating zero
  Task<py::object>::handle root;  // owned; destroyed when the coroutine finishes or is closed
  std::coroutine_handle<> leaf;   // the frame suspended in a PyAwait, to resume when the delegate ends
  PyAwait* waiting;               // that PyAwait, which receives the delegate's outcome
  PyObject* delegate;             // the awaitable's iterator currently driven by yield-from delegation
  PyObject* yielded;              // the delegate's first yielded value, handed over by the next return
  PyObject* qualname;             // `name` as a str, made the first time something asks for it
  PyObject* weakrefs;
  bool started;
  bool finished;
  bool running;
  char name[1];  // the qualname's UTF-8 text, copied in: most coroutines are never asked for their name
};

// The driver whose frame is running on this thread; PyAwait parks its delegate there.
thread_local CoroutineObject* t_current = nullptr;

CoroutineObject* as_co(PyObject* self) { return reinterpret_cast<CoroutineObject*>(self); }

// The qualname as a borrowed str; nullptr with the error set when it cannot be made.
PyObject* qualname_of(PyObject* self) {
  CoroutineObject* co = as_co(self);
  if (co->qualname == nullptr) co->qualname = PyUnicode_FromStringAndSize(co->name, Py_SIZE(co) - 1);
  return co->qualname;
}

// Looks up an attribute that may be missing: 1 found, 0 missing (no error set), -1 error.
int optional_attr(PyObject* obj, const char* name, PyObject** out) {
  *out = PyObject_GetAttrString(obj, name);
  if (*out != nullptr) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

struct RunningGuard {
  CoroutineObject* co;
  explicit RunningGuard(CoroutineObject* c) : co(c) { co->running = true; }
  ~RunningGuard() { co->running = false; }
};

void destroy_root(CoroutineObject* co) {
  co->leaf = {};
  co->waiting = nullptr;
  if (co->root) std::exchange(co->root, {}).destroy();
}

// The Task ended: take its value or exception and free the frame.
PySendResult complete(CoroutineObject* co, PyObject** result) {
  auto& promise = co->root.promise();
  py::object error = std::move(promise.error);
  py::object value = error ? py::object() : std::move(*promise.value);
  co->finished = true;
  destroy_root(co);
  if (error) {
    // By the exception's own type, as the interpreter matches it (a __class__ property is not asked).
    if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_StopIteration)) {
      // As for native coroutines: a StopIteration leaving the body would end the awaiting frame.
      PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
      py::object wrapped = fetch_exception();
      PyException_SetCause(wrapped.ptr(), Py_NewRef(error.ptr()));
      PyException_SetContext(wrapped.ptr(), error.release().ptr());
      error = std::move(wrapped);
    }
    restore_exception(error);
    *result = nullptr;
    return PYGEN_ERROR;
  }
  *result = value.release().ptr();
  return PYGEN_RETURN;
}

// Resumes `frame` and runs until the Task suspends in a PyAwait (NEXT) or finishes.
PySendResult run_frame(CoroutineObject* co, std::coroutine_handle<> frame, PyObject** result) {
  CoroutineObject* saved = std::exchange(t_current, co);
  detail::PromiseBase* saved_frame = detail::t_frame;
  frame.resume();
  detail::t_frame = saved_frame;
  t_current = saved;
  if (co->root.done()) return complete(co, result);
  *result = std::exchange(co->yielded, nullptr);
  return PYGEN_NEXT;
}

// The delegate ended with `value` (a new reference), or with the exception being raised when null.
PySendResult resume_with(CoroutineObject* co, PyObject* value, PyObject** result) {
  bool failed = value == nullptr;
  py::object outcome = failed ? fetch_exception() : py::reinterpret_steal<py::object>(value);
  Py_CLEAR(co->delegate);
  std::exchange(co->waiting, nullptr)->finish(std::move(outcome), failed);
  return run_frame(co, std::exchange(co->leaf, {}), result);
}

bool check_not_running(CoroutineObject* co) {
  if (co->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return false;
  }
  return true;
}

// send and throw both refuse a coroutine that is running or already finished.
bool check_can_step(CoroutineObject* co) {
  if (!check_not_running(co)) return false;
  if (co->finished) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return false;
  }
  return true;
}

PySendResult co_send(PyObject* self, PyObject* arg, PyObject** result) {
  CoroutineObject* co = as_co(self);
  *result = nullptr;
  if (!check_can_step(co)) return PYGEN_ERROR;
  RunningGuard guard(co);
  if (!co->started) {
    if (arg != Py_None) {
      PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
      return PYGEN_ERROR;
    }
    co->started = true;
    return run_frame(co, co->root, result);
  }
  PyObject* r = nullptr;
  PySendResult status = PyIter_Send(co->delegate, arg, &r);
  if (status == PYGEN_NEXT) {
    *result = r;
    return PYGEN_NEXT;
  }
  return resume_with(co, status == PYGEN_RETURN ? r : nullptr, result);
}

// throw(exc): forwarded unchanged to the delegate; when it yields again the coroutine stays suspended.
PySendResult co_throw_instance(PyObject* self, PyObject* exc, PyObject** result) {
  CoroutineObject* co = as_co(self);
  *result = nullptr;
  if (!check_can_step(co)) return PYGEN_ERROR;
  if (!co->started) {  // raised at the start of the body: it never runs
    co->finished = true;
    destroy_root(co);
    restore_exception(exc);
    return PYGEN_ERROR;
  }
  RunningGuard guard(co);
  PyObject* method = nullptr;
  if (optional_attr(co->delegate, "throw", &method) < 0) return resume_with(co, nullptr, result);
  if (method == nullptr) {
    restore_exception(exc);  // a plain iterator: the exception is raised at the await itself
    return resume_with(co, nullptr, result);
  }
  PyObject* r = PyObject_CallOneArg(method, exc);
  Py_DECREF(method);
  if (r != nullptr) {
    *result = r;
    return PYGEN_NEXT;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
    py::object stop = fetch_exception();
    PyObject* value = PyObject_GetAttrString(stop.ptr(), "value");
    return resume_with(co, value, result);
  }
  return resume_with(co, nullptr, result);
}

// Sets `exc` (an exception instance, stolen) as the exception being raised.
void raise_stolen(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
#endif
}

// Raises StopIteration(value) for `value` (stolen), as a native coroutine returns; returns nullptr.
PyObject* set_stop_iteration(PyObject* value) {
  if (value == Py_None) {
    Py_DECREF(value);
    PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  // Tuples and exception instances must travel inside a StopIteration instance, not as its arguments.
  PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
  Py_DECREF(value);
  if (stop != nullptr) raise_stolen(stop);
  return nullptr;
}

PyObject* finish_step(PySendResult status, PyObject* result) {
  if (status == PYGEN_RETURN) return set_stop_iteration(result);
  return result;  // NEXT: the yielded value; ERROR: null with the exception set
}

// From 3.12 on, `await` drives everything but native coroutines through tp_iternext, so each result
// travels in a StopIteration that the interpreter unpacks at once, reading only its `value`, and drops.
// None needs no exception (an iterator may end by returning null alone). Other values go in an instance
// of a private StopIteration subclass that is recycled: freed, it is cleared and kept on a short free
// list, and handed out again with only its value set. Made through the type's call, with its argument
// parsing, a fresh object for the collector and the allocator each time, it took a sixth of a short run.
PyTypeObject* g_return_type = nullptr;
constexpr int kFreeReturns = 4;
PyObject* g_free_returns[kFreeReturns];  // freed instances, untracked, holding no references
int g_free_return_count = 0;

int return_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return reinterpret_cast<PyTypeObject*>(PyExc_StopIteration)->tp_traverse(self, visit, arg);
}

int return_clear(PyObject* self) { return reinterpret_cast<PyTypeObject*>(PyExc_StopIteration)->tp_clear(self); }

void return_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  // StopIteration's own clear: the value and every exception field (args, traceback, context, cause,
  // notes, __dict__) become null.
  return_clear(self);
  if (g_free_return_count < kFreeReturns) {
    g_free_returns[g_free_return_count++] = self;
  } else {
    PyObject_GC_Del(self);
  }
  Py_DECREF(type);  // an instance of a heap type holds its type
}

// A new instance carrying `value` (stolen), or nullptr with the error set.
PyObject* make_return(PyObject* value) {
  static PyObject* const no_arguments = PyTuple_New(0);  // kept for the process
  PyObject* obj;
  if (g_free_return_count > 0 && no_arguments != nullptr) {
    obj = g_free_returns[--g_free_return_count];
    PyObject_Init(obj, g_return_type);  // a reference count of one and a reference to the type
    PyObject_GC_Track(obj);
  } else {
    obj = no_arguments != nullptr ? g_return_type->tp_alloc(g_return_type, 0) : nullptr;  // zeroed, tracked
    if (obj == nullptr) {
      Py_DECREF(value);
      return nullptr;
    }
  }
  auto* stop = reinterpret_cast<PyStopIterationObject*>(obj);
  stop->args = Py_NewRef(no_arguments);
  stop->suppress_context = 0;
  stop->value = value;
  return obj;
}

PyObject* co_iternext(PyObject* self) {
  PyObject* r = nullptr;
  PySendResult status = co_send(self, Py_None, &r);
  if (status != PYGEN_RETURN) return r;
  if (r == Py_None) {
    Py_DECREF(r);
    return nullptr;
  }
  PyObject* stop = make_return(r);
  if (stop != nullptr) raise_stolen(stop);
  return nullptr;
}

PyObject* co_send_method(PyObject* self, PyObject* arg) {
  PyObject* r = nullptr;
  PySendResult status = co_send(self, arg, &r);
  return finish_step(status, r);
}

// Accepts throw(exc), throw(type), throw(type, value) and throw(type, value, tb) like native coroutines.
PyObject* normalize_thrown(PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    return nullptr;
  }
  PyObject* typ = args[0];
  PyObject* val = nargs > 1 ? args[1] : Py_None;
  PyObject* tb = nargs > 2 ? args[2] : Py_None;
  if (tb != Py_None && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  PyObject* exc = nullptr;
  if (PyExceptionClass_Check(typ)) {
    // As the interpreter normalizes (type, value): a value whose own type is a subclass is the exception.
    int given = 0;
    if (PyExceptionInstance_Check(val)) {
      given = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(val)), typ);
      if (given < 0) return nullptr;
    }
    if (given) {
      exc = Py_NewRef(val);
    } else if (val == Py_None) {
      exc = PyObject_CallNoArgs(typ);
    } else if (PyTuple_Check(val)) {
      exc = PyObject_Call(typ, val, nullptr);
    } else {
      exc = PyObject_CallOneArg(typ, val);
    }
    if (exc == nullptr) return nullptr;
    if (!PyExceptionInstance_Check(exc)) {
      PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", typ,
                   Py_TYPE(exc)->tp_name);
      Py_DECREF(exc);
      return nullptr;
    }
  } else if (PyExceptionInstance_Check(typ)) {
    if (val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Py_NewRef(typ);
  } else {
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  if (tb != Py_None) PyException_SetTraceback(exc, tb);
  return exc;
}

PyObject* co_throw_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  PyObject* exc = normalize_thrown(args, nargs);
  if (exc == nullptr) return nullptr;
  PyObject* r = nullptr;
  PySendResult status = co_throw_instance(self, exc, &r);
  Py_DECREF(exc);
  return finish_step(status, r);
}

// close(): closes the delegate first (its finally blocks run), then destroys the frame.
int co_close_impl(CoroutineObject* co) {
  if (!check_not_running(co)) return -1;
  if (co->finished) return 0;
  co->finished = true;
  PyObject* delegate = std::exchange(co->delegate, nullptr);
  Py_CLEAR(co->yielded);
  int rc = 0;
  if (delegate != nullptr) {
    RunningGuard guard(co);
    PyObject* method = nullptr;
    if (optional_attr(delegate, "close", &method) < 0) {
      rc = -1;
    } else if (method != nullptr) {
      PyObject* r = PyObject_CallNoArgs(method);
      Py_DECREF(method);
      if (r == nullptr) rc = -1;
      Py_XDECREF(r);
    }
    Py_DECREF(delegate);
  }
  if (rc < 0) {
    py::object error = fetch_exception();
    destroy_root(co);
    restore_exception(error);
    return -1;
  }
  destroy_root(co);
  return 0;
}

PyObject* co_close_method(PyObject* self, PyObject*) {
  if (co_close_impl(as_co(self)) < 0) return nullptr;
  Py_RETURN_NONE;
}

// The interpreter's warning for a coroutine dropped without ever running: warnings._warn_unawaited_coroutine
// (RuntimeWarning "coroutine '<qualname>' was never awaited", with the coroutine as its source, through the
// warning filters), or the plain warning when that is not there. A warning turned into an error is reported as
// unraisable, as for native coroutines.
void warn_unawaited(PyObject* self) {
  bool warned = false;
  PyObject* warnings = PyImport_ImportModule("warnings");
  PyObject* fn = nullptr;
  if (warnings != nullptr) {
    if (optional_attr(warnings, "_warn_unawaited_coroutine", &fn) < 0) fn = nullptr;
    Py_DECREF(warnings);
  }
  if (fn != nullptr) {
    PyObject* r = PyObject_CallOneArg(fn, self);
    Py_DECREF(fn);
    if (r != nullptr || PyErr_ExceptionMatches(PyExc_RuntimeWarning)) warned = true;
    Py_XDECREF(r);
  }
  if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
  if (warned) return;
  PyObject* name = qualname_of(self);
  if (name == nullptr || PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", name) < 0) {
    PyErr_WriteUnraisable(self);
  }
}

void co_finalize(PyObject* self) {
  CoroutineObject* co = as_co(self);
  if (co->finished) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* saved = PyErr_GetRaisedException();
#else
  PyObject *st, *sv, *stb;
  PyErr_Fetch(&st, &sv, &stb);
#endif
  if (!co->started) {
    warn_unawaited(self);  // its frame is freed with the object; nothing of its body ran
  } else if (co_close_impl(co) < 0) {
    PyErr_WriteUnraisable(self);
  }
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(saved);
#else
  PyErr_Restore(st, sv, stb);
#endif
}

int co_traverse(PyObject* self, visitproc visit, void* arg) {
  CoroutineObject* co = as_co(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(co->delegate);
  Py_VISIT(co->yielded);
  Py_VISIT(co->qualname);
  // What the suspended frames keep: parameters and Held locals, from the outermost frame to the one waiting.
  if (co->root) return detail::traverse_frame(&co->root.promise(), visit, arg);
  return 0;
}

// Only cyclic garbage is cleared, normally after co_finalize closed it; a coroutine that was finalised
// once before and comes back as garbage is left finished too, never suspended without its delegate.
int co_clear(PyObject* self) {
  CoroutineObject* co = as_co(self);
  if (co->running) return 0;  // never destroy frames that are executing
  co->finished = true;
  Py_CLEAR(co->delegate);
  Py_CLEAR(co->yielded);
  destroy_root(co);
  return 0;
}

// Freed drivers are kept for the next coroutine, as the interpreter keeps its own small objects: every run of
// a library coroutine makes one, and allocating it (with the collector's count of new objects) is a good part
// of what entering the library costs. A driver has room for a name of kNameRoom bytes at least, so any kept
// one serves any such name; one made for a longer name is freed. Kept drivers are untracked and hold no
// references.
constexpr Py_ssize_t kNameRoom = 48;
constexpr int kFreeDrivers = 8;
CoroutineObject* g_free_drivers[kFreeDrivers];
int g_free_driver_count = 0;

void co_dealloc(PyObject* self) {
  CoroutineObject* co = as_co(self);
  // Only a suspended coroutine has something to close, and only one never started warns; the finalizer
  // machinery costs the finished ones time.
  if (!co->finished && PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
  PyObject_GC_UnTrack(self);
  PyTypeObject* type = Py_TYPE(self);
  if (co->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  destroy_root(co);
  Py_CLEAR(co->delegate);
  Py_CLEAR(co->yielded);
  Py_CLEAR(co->qualname);
  // One the collector finalized keeps that mark in its header through untracking, and would never be
  // finalized again: it is freed.
  if (Py_SIZE(co) <= kNameRoom && g_free_driver_count < kFreeDrivers && !PyObject_GC_IsFinalized(self)) {
    g_free_drivers[g_free_driver_count++] = co;
  } else {
    PyObject_GC_Del(self);
  }
  Py_DECREF(type);
}

PyObject* co_await_self(PyObject* self) { return Py_NewRef(self); }

PyObject* co_repr(PyObject* self) {
  PyObject* q = qualname_of(self);
  return q ? PyUnicode_FromFormat("<coroutine object %U at %p>", q, self) : nullptr;
}

PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_co(self)->running); }
PyObject* get_await(PyObject* self, void*) {
  PyObject* d = as_co(self)->delegate;
  return Py_NewRef(d ? d : Py_None);
}
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_qualname(PyObject* self, void*) { return Py_XNewRef(qualname_of(self)); }
PyObject* get_name(PyObject* self, void*) {
  PyObject* q = qualname_of(self);
  if (q == nullptr) return nullptr;
  Py_ssize_t n = PyUnicode_GetLength(q);
  Py_ssize_t dot = PyUnicode_FindChar(q, '.', 0, n, -1);
  return dot < 0 ? Py_NewRef(q) : PyUnicode_Substring(q, dot + 1, n);
}

PyMethodDef co_methods[] = {
    {"send", co_send_method, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(co_throw_method)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise StopIteration."},
    {"close", co_close_method, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef co_getset[] = {
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {"cr_origin", get_none, nullptr, nullptr, nullptr},  // origin tracking is off for library coroutines
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef co_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroutineObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot co_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(co_await_self)},
    {Py_am_send, reinterpret_cast<void*>(co_send)},
    {Py_tp_iternext, reinterpret_cast<void*>(co_iternext)},
    {Py_tp_methods, co_methods},
    {Py_tp_getset, co_getset},
    {Py_tp_members, co_members},
    {Py_tp_traverse, reinterpret_cast<void*>(co_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(co_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(co_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(co_finalize)},
    {Py_tp_repr, reinterpret_cast<void*>(co_repr)},
    {0, nullptr},
};

PyType_Spec co_spec = {
    "sorvex.coroutine",
    offsetof(CoroutineObject, name),
    1,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    co_slots,
};

PyType_Slot return_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(return_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(return_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(return_clear)},
    {Py_tp_doc, const_cast<char*>("The StopIteration that carries a library coroutine's result to `await`.")},
    {0, nullptr},
};

// Not subclassable, no instance dict of its own (the exception's __dict__ field serves), no weakrefs.
PyType_Spec return_spec = {
    "sorvex.coroutine_return",
    sizeof(PyStopIterationObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    return_slots,
};

// The iterator that `await` drives: a native coroutine as is, otherwise what __await__ returns.
py::object awaitable_iter(py::object o) {
  PyObject* p = o.ptr();
  if (PyCoro_CheckExact(p) || Py_TYPE(p) == g_coroutine_type) return o;
  PyAsyncMethods* am = Py_TYPE(p)->tp_as_async;
  if (am != nullptr && am->am_await != nullptr) {
    PyObject* it = am->am_await(p);
    if (it == nullptr) throw py::error_already_set();
    if (PyCoro_CheckExact(it)) {
      PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
      Py_DECREF(it);
      throw py::error_already_set();
    }
    if (!PyIter_Check(it)) {
      PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
      Py_DECREF(it);
      throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(it);
  }
  if (PyGen_CheckExact(p)) {  // a generator-based coroutine (types.coroutine)
    py::object code = o.attr("gi_code");
    if (code.attr("co_flags").cast<long>() & CO_ITERABLE_COROUTINE) return o;
  }
  PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(p)->tp_name);
  throw py::error_already_set();
}

}  // namespace SORVEX_UNIT
}  // namespace

bool PyAwait::await_ready() {
  // From here on only the iterator is kept, and while suspended the driver holds it where the GC sees
  // it (co_traverse): a reference the frame kept to the awaitable would hide a cycle from the collector.
  iter_ = SORVEX_UNIT::awaitable_iter(std::move(iter_));
  PyObject* r = nullptr;
  PySendResult status = PyIter_Send(iter_.ptr(), Py_None, &r);
  failed_ = status == PYGEN_ERROR;
  outcome_ = failed_ ? fetch_exception() : py::reinterpret_steal<py::object>(r);
  return status != PYGEN_NEXT;
}

void PyAwait::park(std::coroutine_handle<> h) noexcept {
  SORVEX_UNIT::CoroutineObject* co = SORVEX_UNIT::t_current;
  co->leaf = h;
  co->waiting = this;
  co->delegate = iter_.release().ptr();
  co->yielded = outcome_.release().ptr();
}

py::object PyAwait::await_resume() {
  if (frame_ != nullptr) detail::t_frame = frame_;
  if (failed_) throw_exception(outcome_);
  return std::move(outcome_);
}

py::object to_coroutine(Task<py::object> task, const char* qualname) {
  auto size = static_cast<Py_ssize_t>(std::strlen(qualname) + 1);
  SORVEX_UNIT::CoroutineObject* co;
  if (size <= SORVEX_UNIT::kNameRoom && SORVEX_UNIT::g_free_driver_count > 0) {
    co = SORVEX_UNIT::g_free_drivers[--SORVEX_UNIT::g_free_driver_count];
    // A reference count of one, a reference to the type, and the name's length.
    PyObject_InitVar(reinterpret_cast<PyVarObject*>(co), SORVEX_UNIT::g_coroutine_type, size);
  } else {
    co = PyObject_GC_NewVar(SORVEX_UNIT::CoroutineObject, SORVEX_UNIT::g_coroutine_type,
                            std::max(size, SORVEX_UNIT::kNameRoom));
    if (co == nullptr) throw py::error_already_set();
    Py_SET_SIZE(co, size);
  }
  std::memcpy(co->name, qualname, static_cast<size_t>(size));
  co->root = task.release();
  co->leaf = {};
  co->waiting = nullptr;
  co->delegate = nullptr;
  co->yielded = nullptr;
  co->qualname = nullptr;
  co->weakrefs = nullptr;
  co->started = false;
  co->finished = false;
  co->running = false;
  PyObject_GC_Track(co);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(co));
}

namespace {
namespace SORVEX_UNIT {
Task<py::object> ready_task(py::object value) { co_return value; }
}  // namespace SORVEX_UNIT
}  // namespace

py::object ready_coroutine(py::object value, const char* qualname) {
  return to_coroutine(SORVEX_UNIT::ready_task(std::move(value)), qualname);
}

PyAwait run_in_executor(py::handle executor, py::handle fn, py::args args) {
  py::object loop = SORVEX_CACHED_ATTR("asyncio", "get_running_loop")();
  py::object run = loop.attr("run_in_executor");
  py::tuple call_args(2 + args.size());
  call_args[0] = executor;
  call_args[1] = fn;
  for (size_t i = 0; i < args.size(); ++i) call_args[2 + i] = args[i];
  return PyAwait(run(*call_args));
}

PyObject* thrown_exception(PyObject* const* args, Py_ssize_t nargs) {
  return SORVEX_UNIT::normalize_thrown(args, nargs);
}

PyTypeObject* coroutine_type() { return SORVEX_UNIT::g_coroutine_type; }

bool is_awaitable(py::handle obj) {
  PyObject* p = obj.ptr();
  if (PyCoro_CheckExact(p) || Py_TYPE(p) == SORVEX_UNIT::g_coroutine_type) return true;
  PyAsyncMethods* am = Py_TYPE(p)->tp_as_async;
  if (am != nullptr && am->am_await != nullptr) return true;
  if (PyGen_CheckExact(p)) {
    py::object code = obj.attr("gi_code");
    return (code.attr("co_flags").cast<long>() & CO_ITERABLE_COROUTINE) != 0;
  }
  return false;
}

void init_runtime(py::module_& root) {
  if (SORVEX_UNIT::g_coroutine_type == nullptr) {
    SORVEX_UNIT::g_coroutine_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&SORVEX_UNIT::co_spec));
    if (SORVEX_UNIT::g_coroutine_type == nullptr) throw py::error_already_set();
  }
  if (SORVEX_UNIT::g_return_type == nullptr) {
    PyObject* base = PyExc_StopIteration;
    SORVEX_UNIT::g_return_type =
        reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&SORVEX_UNIT::return_spec, base));
    if (SORVEX_UNIT::g_return_type == nullptr) throw py::error_already_set();
  }
  py::handle type(reinterpret_cast<PyObject*>(SORVEX_UNIT::g_coroutine_type));
  root.attr("_Coroutine") = type;
  // asyncio accepts a non-native coroutine only when it is registered as a Coroutine.
  py::module_::import("collections.abc").attr("Coroutine").attr("register")(type);
}

Task<py::object> ok_or_err(std::function<py::object()> start, py::object (*finish)(const py::object&),
                           py::handle family) {
  Held<> result;
  Held<> failure;
  try {
    Held<> value = co_await await_py(start());
    result = make_ok(finish(value));
  } catch (...) {
    failure = exception_from_current();
  }
  if (failure) result = err_from(failure, family);
  co_return result;
}

}  // namespace sorvex::rt
