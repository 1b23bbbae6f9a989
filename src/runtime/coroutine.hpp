// The bridge between Task<T> and the interpreter's coroutine protocol.
//
// to_coroutine() hands a Task to Python as an object that behaves as a native coroutine: asyncio.run,
// create_task, gather and `await` accept it, and it implements send/throw/close/__await__.
//
// Awaiting a Python awaitable from a Task (co_await await_py(obj)) works by `yield from` delegation: the
// awaitable's iterator takes its first step at once, so an awaitable that finishes at once never
// suspends the Task; when it yields, the driver object keeps it as its delegate, hands the yielded value
// to the event loop, and forwards every later send/throw/close to it until it returns or raises, which
// resumes the C++ frame. Cancellation therefore reaches the innermost awaitable unchanged.
#pragma once

#include <coroutine>
#include <functional>

#include "runtime/py.hpp"
#include "runtime/task.hpp"

namespace sorvex::rt {

// The awaiter of a Python awaitable inside a Task body. Its result is the awaitable's result; its
// exception arrives as py::error_already_set holding the very exception object.
class PyAwait {
 public:
  explicit PyAwait(py::object awaitable) : iter_(std::move(awaitable)) {}
  bool await_ready();
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) noexcept {
    frame_ = &h.promise();
    park(h);
  }
  py::object await_resume();

  // Called by the driver when the delegate returned (`outcome` is the value) or raised (the exception).
  void finish(py::object outcome, bool failed) noexcept {
    outcome_ = std::move(outcome);
    failed_ = failed;
  }

 private:
  py::object iter_;     // the awaitable, then the iterator that `await` drives
  py::object outcome_;  // the first yielded value, then the result or the exception
  detail::PromiseBase* frame_ = nullptr;  // the suspended frame, running again when this resumes
  bool failed_ = false;

  void park(std::coroutine_handle<> h) noexcept;
};

inline PyAwait await_py(py::object awaitable) { return PyAwait(std::move(awaitable)); }

// Wraps the outermost Task of an operation as a Python coroutine object. `qualname` names it in reprs
// (such as "CompiledGraph.ainvoke"). Nothing runs until the object is first sent to or awaited.
py::object to_coroutine(Task<py::object> task, const char* qualname);

// The body of an adapter call that reports failures as values: awaits start() and returns Ok(finish(result)).
// An ordinary failure while starting, awaiting or finishing becomes Err(family(str(failure))); cancellation
// and interrupts are raised unchanged.
Task<py::object> ok_or_err(std::function<py::object()> start, py::object (*finish)(const py::object&),
                           py::handle family);

// A coroutine that finishes at once with `value` (or raises `error` when given) on its first step.
py::object ready_coroutine(py::object value, const char* qualname);

// Runs `fn(*args)` on `executor` through the running loop's run_in_executor and awaits the result.
// The Task frame resumes on the loop thread, never on the worker.
PyAwait run_in_executor(py::handle executor, py::handle fn, py::args args = py::args());

// The interpreter's inspect.isawaitable: a coroutine, a generator-based coroutine, or an object with
// __await__.
bool is_awaitable(py::handle obj);

// The exception instance that throw(exc), throw(type[, value[, traceback]]) raises, built as native
// coroutines build it. A new reference, or nullptr with the Python error set.
PyObject* thrown_exception(PyObject* const* args, Py_ssize_t nargs);

// The type of the coroutine objects (for isinstance checks in tests and fast paths).
PyTypeObject* coroutine_type();

// Creates the runtime's Python types and registers them with collections.abc. Called once at import.
void init_runtime(py::module_& root);

}  // namespace sorvex::rt
