// Task<T>: the coroutine type of the library's asynchronous C++ code.
//
// A Task starts lazily, owns its frame, and hands control to the frame that awaits it by symmetric
// transfer, so C++ awaiting C++ involves no Python at all. The outermost Task of an operation is handed to
// Python by to_coroutine() (coroutine.hpp), whose driver object behaves as a native coroutine. Inside a
// Task, `co_await rt::await_py(obj)` awaits any Python awaitable.
//
// Rules for Task bodies: parameters by value (a reference parameter dangles once the caller's full
// expression ends); hold `self` as py::object, never `this`; no co_await inside a catch block.
// Frames come from the interpreter's small-object allocator, so a Task is created and destroyed with
// the GIL held, as the Python objects in its frame require anyway.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/errors.hpp"
#include "runtime/py.hpp"

namespace sorvex::rt {

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;  // the awaiting frame; empty for the outermost Task
  py::object error;                      // the exception that ended the body, as a Python object

  std::suspend_always initial_suspend() noexcept { return {}; }

  // Frames are small and short-lived, like the interpreter's own coroutines: pymalloc serves them faster
  // than the C heap.
  static void* operator new(std::size_t size) {
    void* p = PyObject_Malloc(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  static void operator delete(void* p) noexcept { PyObject_Free(p); }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> h) noexcept {
      std::coroutine_handle<> next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { error = exception_from_current(); }
};

}  // namespace detail

template <class T>
class Task;

namespace detail {

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

template <class T = py::object>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using handle = std::coroutine_handle<promise_type>;

  Task() noexcept = default;
  explicit Task(handle h) noexcept : h_(h) {}
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  void reset() noexcept {
    if (h_) std::exchange(h_, {}).destroy();
  }
  handle get() const noexcept { return h_; }
  handle release() noexcept { return std::exchange(h_, {}); }

  struct Awaiter {
    handle h;
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> parent) noexcept {
      h.promise().continuation = parent;
      return h;
    }
    T await_resume() {
      promise_type& p = h.promise();
      if (p.error) throw_exception(p.error);
      if constexpr (!std::is_void_v<T>) return std::move(*p.value);
    }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

 private:
  handle h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace sorvex::rt
