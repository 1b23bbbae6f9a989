// AsyncGen: C++ async generators (co_yield plus co_await) exposed to Python as async iterators with
// __aiter__, __anext__, athrow and aclose, following the interpreter's async-generator rules:
// one __anext__ at a time, athrow raises at the suspended co_yield, aclose raises GeneratorExit there so
// the body's clean-up runs (a body that yields again fails with RuntimeError).
#pragma once

#include <coroutine>
#include <utility>

#include "runtime/coroutine.hpp"
#include "runtime/task.hpp"

namespace sorvex::rt {

class [[nodiscard]] AsyncGen {
 public:
  struct promise_type : detail::PromiseBase {
    py::object current;   // the value of the last co_yield
    py::object injected;  // an exception to raise at the co_yield on the next resume

    promise_type() noexcept = default;
    template <class... Args>
    explicit promise_type(Args&... args) noexcept {
      capture(args...);
    }
    AsyncGen get_return_object() noexcept { return AsyncGen(handle::from_promise(*this)); }
    void return_void() noexcept {}

    struct YieldAwaiter {
      promise_type* p;
      bool await_ready() const noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<>) const noexcept {
        std::coroutine_handle<> next = p->continuation;
        return next ? next : std::noop_coroutine();
      }
      void await_resume() const {
        detail::t_frame = p;
        if (p->injected) throw_exception(std::exchange(p->injected, py::object()));
      }
    };
    YieldAwaiter yield_value(py::object value) noexcept {
      current = std::move(value);
      return YieldAwaiter{this};
    }
  };
  using handle = std::coroutine_handle<promise_type>;

  AsyncGen() noexcept = default;
  explicit AsyncGen(handle h) noexcept : h_(h) {}
  AsyncGen(AsyncGen&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  AsyncGen& operator=(AsyncGen&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  AsyncGen(const AsyncGen&) = delete;
  AsyncGen& operator=(const AsyncGen&) = delete;
  ~AsyncGen() { reset(); }

  void reset() noexcept {
    if (h_) std::exchange(h_, {}).destroy();
  }
  handle get() const noexcept { return h_; }

  // The references of the generator's frames, for the collector of whatever owns the generator.
  int traverse(visitproc visit, void* arg) const {
    return h_ ? detail::traverse_frame(&h_.promise(), visit, arg) : 0;
  }

 private:
  handle h_;
};

// The next item of a Python async iterator (awaits its __anext__), or a null object once it is exhausted.
Task<py::object> next_item(py::object iterator);

// Wraps a generator as a Python async iterator; `qualname` names the coroutines its methods return.
py::object to_async_iterator(AsyncGen gen, const char* qualname);

// Raises the error that left a generator's body, as the interpreter does for async generators: a
// StopIteration or StopAsyncIteration becomes RuntimeError("async generator raised ...") chained to it, so
// a stop signal never ends the consumer's loop quietly.
[[noreturn]] void raise_from_generator(py::object error);

// Registers the async-iterator type on the root module. Called once at import.
void init_async_iterators(py::module_& root);

}  // namespace sorvex::rt
