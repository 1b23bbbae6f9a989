// Iterating inside an asynchronous context manager, lazily, with the interpreter's `async with` rules, and
// driving one C++ generator from inside another (`yield from` between AsyncGen frames).
//
//   rt::AsyncGen gen = rt::iterate_within(manager, py::str("text_stream"));
//
// behaves as this Python generator would:
//
//   async def gen():
//       async with manager as entered:
//           async for item in entered.text_stream:
//               yield item
#pragma once

#include <utility>

#include "runtime/async_gen.hpp"

namespace sorvex::rt {

// A generator over the items of an entered asynchronous context manager. Nothing happens until the first
// pull; then __aenter__ and __aexit__ are looked up on the manager's type (not the instance), __aenter__ is
// awaited, and the items come from the attribute `attribute` (a str) of the entered value (the entered value
// itself when `attribute` is None), iterated with `async for`. At the end of the items __aexit__(None, None, None)
// is awaited. A failure inside the block (getting the items, an item, or an exception raised at the yield
// by athrow, aclose or cancellation) awaits __aexit__(type, failure, traceback): a true result ends the
// iteration normally, otherwise the failure goes on outward. A failure of __aexit__ itself replaces it,
// with the original as its context. A failure of the lookups or of __aenter__ does not call __aexit__.
AsyncGen iterate_within(py::object manager, py::object attribute);

// Drives an AsyncGen from the body of another coroutine (an AsyncGen or a Task) frame to frame: the inner
// generator's awaits suspend the outer driver as if they were the outer body's own, so cancellation
// reaches them unchanged. Typical use, re-yielding with a failure mapped:
//
//   GenDelegate inner(iterate_within(cm, py::none()));
//   py::object thrown;  // what the consumer raised at our co_yield (aclose, athrow)
//   while (true) {
//     py::object item, failure;
//     try {
//       if (thrown) item = co_await inner.throw_in(std::exchange(thrown, py::object()));
//       else item = co_await inner.next();
//     } catch (...) { failure = exception_from_current(); }
//     if (failure) ...map or raise it...;
//     if (!item) break;
//     try { co_yield item; } catch (...) { thrown = exception_from_current(); }
//   }
//
// A GenDelegate is a local of the outer frame: it links itself into that frame's list, so the collector sees
// what the inner generator's frames keep.
class GenDelegate : private detail::Root {
 public:
  explicit GenDelegate(AsyncGen gen) : gen_(std::move(gen)) {
    visit_fn = [](const detail::Root* node, visitproc visit, void* arg) {
      return static_cast<const GenDelegate*>(node)->gen_.traverse(visit, arg);
    };
    if (detail::PromiseBase* frame = detail::t_frame) link_after(&frame->roots);
  }
  GenDelegate(const GenDelegate&) = delete;
  GenDelegate& operator=(const GenDelegate&) = delete;
  ~GenDelegate() { leave(); }

  struct Step {
    GenDelegate* self;
    py::object thrown;  // raised at the inner generator's co_yield; empty for a plain pull
    detail::PromiseBase* awaiting = nullptr;
    bool await_ready();
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> outer) noexcept {
      awaiting = &outer.promise();
      return enter(outer);
    }
    py::object await_resume();
    std::coroutine_handle<> enter(std::coroutine_handle<> outer) noexcept;
  };

  // The next item, or a null object once the generator has ended; its failure is raised here.
  Step next() { return Step{this, py::object()}; }

  // Raises `exc` at the generator's suspended co_yield and resumes it: the result is as for next(). A
  // generator that never started ends at once and `exc` is raised here (nothing of its body runs); a
  // GeneratorExit that the generator answers with another item raises RuntimeError, as aclose does.
  Step throw_in(py::object exc) { return Step{this, std::move(exc)}; }

  // True once the generator has ended (or never had a body).
  bool finished() const noexcept { return !gen_.get(); }

 private:
  AsyncGen gen_;
  bool started_ = false;
};

}  // namespace sorvex::rt
