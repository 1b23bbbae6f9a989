/*
 * Moves failures between C++ exceptions, Python's error indicator and plain exception objects, and
 * turns them into the Ok and Err records that callers return as values. Most paths meet in two
 * steps: an exception object is fetched out of the indicator, and throw_exception puts one back
 * and unwinds as py::error_already_set. Ordinary failures may be wrapped in a family class, while
 * cancellation and interrupts pass through unwrapped. The rest calls Python callables with merged
 * keyword options and names them in error messages.
 */
#include "runtime/errors.hpp"
#include "runtime/records.hpp"

#include <new>

namespace sorvex::rt {

// Takes the pending exception out of the indicator, leaving it clear, and returns an owned
// reference.
py::object fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // A fetched value may still be null or bare constructor arguments; normalizing makes it a real
  // instance, which SetTraceback needs.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr) {
    // The older API keeps the traceback apart from the value, so it is attached here or the
    // returned object would lose it. SetTraceback takes its own reference, hence the decref.
    PyException_SetTraceback(value, tb);
    Py_DECREF(tb);
  }
  Py_XDECREF(type);
  return py::reinterpret_steal<py::object>(value);
#endif
}

void restore_exception(py::handle exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc.inc_ref().ptr());
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
  Py_INCREF(type);
  // PyErr_Restore steals all three references: the type and value are increfed for it, and
  // PyException_GetTraceback already returns a new one.
  PyErr_Restore(type, exc.inc_ref().ptr(), PyException_GetTraceback(exc.ptr()));
#endif
}

void throw_exception(py::handle exc) {
  restore_exception(exc);
  // The constructor captures the pending error, so the indicator must be set first.
  throw py::error_already_set();
}

// Call only inside a catch handler: the bare rethrow terminates the process when no exception is
// active. The specific handlers must precede std::exception, their common base. Except for
// error_already_set, which already holds its object, each handler sets the indicator and the final
// fetch collects it.
py::object exception_from_current() noexcept {
  try {
    throw;
  } catch (py::error_already_set& e) {
    return py::reinterpret_borrow<py::object>(e.value());
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
  return fetch_exception();
}

bool instance_of(py::handle obj, PyObject* type) {
  int r = PyObject_IsInstance(obj.ptr(), type);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// KeyboardInterrupt, SystemExit and asyncio.CancelledError derive from BaseException but not
// Exception, so they give false here.
bool is_ordinary(py::handle exc) { return PyErr_GivenExceptionMatches(exc.ptr(), PyExc_Exception) != 0; }

py::object error_class(const char* name) {
  // The module object lives as long as the interpreter; the classes are its attributes.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> errors;
  py::handle mod =
      errors.call_once_and_store_result([] { return py::module_::import("sorvex.shared.errors"); }).get_stored();
  return mod.attr(name);
}

// Ok and Err only store their one field, so they are filled directly (records.hpp, fast_record).
py::object make_ok(py::handle value) {
  return fast_record(SORVEX_CACHED_ATTR("sorvex.shared.result", "Ok"), {{SORVEX_STR("value"), value}});
}

py::object make_err(py::handle value) {
  return fast_record(SORVEX_CACHED_ATTR("sorvex.shared.result", "Err"), {{SORVEX_STR("error"), value}});
}

namespace {
namespace SORVEX_UNIT {

// Whether `result` is an instance of `cls`, one of the two result records; `other` is the other one.
bool is_result(py::handle result, py::handle cls, py::handle other) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(result.ptr()));
  if (type == cls.ptr()) return true;
  // Exactly the other record: the two are unrelated classes of their own, so the answer is no, without the
  // interpreter's fallback lookup of __class__.
  if (type == other.ptr()) return false;
  // Reached by subclasses and unrelated objects; the check can run Python code and so can fail.
  int r = PyObject_IsInstance(result.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace SORVEX_UNIT
}  // namespace

bool is_err(py::handle result) {
  return SORVEX_UNIT::is_result(result, SORVEX_CACHED_ATTR("sorvex.shared.result", "Err"),
                                SORVEX_CACHED_ATTR("sorvex.shared.result", "Ok"));
}
bool is_ok(py::handle result) {
  return SORVEX_UNIT::is_result(result, SORVEX_CACHED_ATTR("sorvex.shared.result", "Ok"),
                                SORVEX_CACHED_ATTR("sorvex.shared.result", "Err"));
}

py::object err_from(const py::error_already_set& e, py::handle family) {
  if (!is_ordinary(e.value())) throw e;
  return make_err(family(py::str(e.value())));
}

py::module_ import_or_explain(const char* module, const char* message) {
  try {
    return py::module_::import(module);
  } catch (py::error_already_set& e) {
    // Other errors raised while the module loads pass unchanged. ModuleNotFoundError is a subclass
    // of ImportError, so it gets the explanation too.
    if (!e.matches(PyExc_ImportError)) throw;
    PyObject* cause = e.value().ptr();
    py::object err = py::reinterpret_steal<py::object>(PyObject_CallOneArg(PyExc_ImportError, py::str(message).ptr()));
    if (!err) throw py::error_already_set();
    // Restoring an exception object does not chain it to the one being handled, so context and
    // cause are both set by hand.
    PyException_SetContext(err.ptr(), Py_NewRef(cause));  // both steal a reference
    PyException_SetCause(err.ptr(), Py_NewRef(cause));
    throw_exception(err);
  }
}

py::object err_from(const py::object& failure, py::handle family) {
  if (!is_ordinary(failure)) throw_exception(failure);  // cancellation and interrupts go on
  return make_err(family(py::str(failure)));
}

// Like err_from, but raises the wrapped failure instead of returning it, keeping the original as
// its cause.
void raise_as(const py::object& failure, py::handle family) {
  if (!is_ordinary(failure)) throw_exception(failure);
  py::object wrapped = family(py::str(failure));
  PyException_SetCause(wrapped.ptr(), Py_NewRef(failure.ptr()));  // both steal a reference
  PyException_SetContext(wrapped.ptr(), Py_NewRef(failure.ptr()));
  throw_exception(wrapped);
}

// Calls `callable` with keyword arguments only. fixed_names must be a tuple as long as
// fixed_values, since its items are read without a bounds check. Overrides replace defaults, but
// neither may repeat a fixed name.
py::object call_with_options(py::handle callable, py::handle fixed_names, const std::vector<py::handle>& fixed_values,
                             py::handle defaults, py::handle overrides) {
  const size_t fixed = fixed_values.size();
  std::vector<PyObject*> args(1, nullptr);  // slot 0 free for PY_VECTORCALL_ARGUMENTS_OFFSET
  for (py::handle value : fixed_values) args.push_back(value.ptr());
  // A mapping that is not a dict never counts as empty and takes the merging path below.
  auto empty = [](py::handle map) { return PyDict_Check(map.ptr()) && PyDict_GET_SIZE(map.ptr()) == 0; };
  if (empty(defaults) && empty(overrides)) {  // no options: the common case
    // The count holds only the offset flag, so there are zero positional arguments. The flag lets
    // the callee temporarily overwrite the slot before the first argument, which is why the
    // pointer starts at slot 1.
    PyObject* r = PyObject_Vectorcall(callable.ptr(), args.data() + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      fixed_names.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }
  py::dict options;  // keeps the option values alive for the call
  if (PyDict_Merge(options.ptr(), defaults.ptr(), 1) < 0) throw py::error_already_set();
  // Merging second with override on lets these values win: defaults {a: 1, b: 2} and overrides {b:
  // 3} give {a: 1, b: 3}.
  if (PyDict_Merge(options.ptr(), overrides.ptr(), 1) < 0) throw py::error_already_set();
  py::tuple names(fixed + static_cast<size_t>(PyDict_GET_SIZE(options.ptr())));
  for (size_t f = 0; f < fixed; ++f) PyTuple_SET_ITEM(names.ptr(), f, Py_NewRef(PyTuple_GET_ITEM(fixed_names.ptr(), f)));
  // Names and values must stay in step: with two fixed names and options {a: 1, b: 3}, the names
  // at indexes 2 and 3 are a and b, and their values sit at args[3] and args[4], one further on
  // because of the free slot.
  size_t i = fixed;
  PyObject *name, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(options.ptr(), &pos, &name, &value)) {
    if (!PyUnicode_Check(name)) throw py::type_error("keywords must be strings");
    for (size_t f = 0; f < fixed; ++f) {
      // Compared by equality, because equal strings need not be the same object.
      int same = PyObject_RichCompareBool(name, PyTuple_GET_ITEM(fixed_names.ptr(), f), Py_EQ);
      if (same < 0) throw py::error_already_set();
      if (same) raise_duplicate_keyword(function_str(callable), py::str(name).cast<std::string>());
    }
    // Borrowed from `options`, whereas the names tuple owns its items and needs a new reference.
    args.push_back(value);
    PyTuple_SET_ITEM(names.ptr(), i++, Py_NewRef(name));
  }
  PyObject* r = PyObject_Vectorcall(callable.ptr(), args.data() + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

void raise_duplicate_keyword(const std::string& callee, const std::string& key) {
  throw py::type_error(callee + "() got multiple values for keyword argument '" + key + "'");
}

namespace {
namespace SORVEX_UNIT {

// getattr(obj, name, <absent>): a new reference, nullptr when absent; other errors are raised.
PyObject* optional_attr(py::handle obj, py::handle name) {
  PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  int r = PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &value);
#else
  int r = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &value);
#endif
  if (r < 0) throw py::error_already_set();
  return value;
}

}  // namespace SORVEX_UNIT
}  // namespace

// Builds the callable's name for error messages: `dumps` from module json gives "json.dumps",
// while the builtin `len` gives just "len". Without a __qualname__ it falls back to str(callable).
std::string function_str(py::handle callable) {
  PyObject* qualname = SORVEX_UNIT::optional_attr(callable, SORVEX_STR("__qualname__"));
  if (qualname == nullptr) return py::str(callable).cast<std::string>();
  py::object name = py::reinterpret_steal<py::object>(qualname);
  // A missing __module__ leaves `mod` null, which is treated like None: the name goes out without
  // a prefix.
  py::object mod = py::reinterpret_steal<py::object>(SORVEX_UNIT::optional_attr(callable, SORVEX_STR("__module__")));
  std::string text = py::str(name).cast<std::string>();
  if (mod && !mod.is_none()) {
    int differs = PyObject_RichCompareBool(mod.ptr(), SORVEX_STR("builtins").ptr(), Py_NE);
    if (differs < 0) throw py::error_already_set();
    if (differs) return py::str(mod).cast<std::string>() + "." + text;
  }
  return text;
}

}  // namespace sorvex::rt
