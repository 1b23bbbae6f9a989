// Python errors as objects, and the error helpers that adapters share.
#pragma once

#include <string>
#include <vector>

#include "runtime/py.hpp"

namespace sorvex::rt {

// Takes the exception being raised (the interpreter's error indicator) as one normalised exception
// instance with its traceback attached, and clears the indicator. Requires an error to be set.
py::object fetch_exception();

// Sets `exc` (an exception instance) as the exception being raised; its traceback goes with it.
void restore_exception(py::handle exc);

// Raises `exc` into C++ code as py::error_already_set, keeping the very object and its traceback.
[[noreturn]] void throw_exception(py::handle exc);

// The exception instance for the C++ exception being handled (call inside a catch block): a Python error
// keeps its object; pybind11's builtin exceptions map to their Python classes; bad_alloc to MemoryError;
// anything else to RuntimeError with its text.
py::object exception_from_current() noexcept;

// True for instances of the interpreter's ordinary `Exception`; false for BaseException-only classes such
// as CancelledError, KeyboardInterrupt, SystemExit and GeneratorExit.
bool is_ordinary(py::handle exc);

// isinstance(obj, type); an error the check itself raises (a __class__ property, say) propagates.
bool instance_of(py::handle obj, PyObject* type);

// One of the library's error classes from sorvex.shared.errors, by class name ("RetrievalError").
py::object error_class(const char* name);

// The value-path conversion adapters use for expected failures: for an ordinary exception returns
// Err(family(str(exc))); anything else (cancellation, interrupts) is raised again unchanged.
py::object err_from(const py::error_already_set& e, py::handle family);

// The same conversion for a failure already taken as an exception object (rt::exception_from_current).
py::object err_from(const py::object& failure, py::handle family);

// The raising form, for streams: raises family(str(failure)) with the failure as its cause; anything but
// an ordinary exception is raised again unchanged.
[[noreturn]] void raise_as(const py::object& failure, py::handle family);

// Builds Err(value) and Ok(value).
py::object make_err(py::handle value);
py::object make_ok(py::handle value);

// Whether a result is an Err / an Ok (the exact classes first, then subclasses).
bool is_err(py::handle result);
bool is_ok(py::handle result);

// Imports an optional client library; when it is missing raises ImportError(message) from the original
// import error, such as "Install 'openai' to use OpenAIProvider.".
py::module_ import_or_explain(const char* module, const char* message);

// The interpreter's text for a keyword given twice: "<callee>() got multiple values for keyword argument 'k'".
[[noreturn]] void raise_duplicate_keyword(const std::string& callee, const std::string& key);

// How the interpreter names a callable in its call errors, without the "()" that raise_duplicate_keyword
// adds: "module.Qualname", or "Qualname" for builtins and objects without a module; an object without
// __qualname__ gives str(obj). raise_duplicate_keyword(function_str(create), "model") raises the very
// text a Python caller of create(model=..., **options) would get.
std::string function_str(py::handle callable);

// callable(**fixed, **{**defaults, **overrides}) by one vectorcall: the fixed keywords (names in
// `fixed_names`, a tuple of interned texts, values in `fixed_values`) first, then the request options, the
// caller's `defaults` overlaid with `overrides` in a fresh map (neither is changed). An option named like a
// fixed keyword is refused before the call with the interpreter's own duplicate-keyword TypeError.
py::object call_with_options(py::handle callable, py::handle fixed_names, const std::vector<py::handle>& fixed_values,
                             py::handle defaults, py::handle overrides);

}  // namespace sorvex::rt
