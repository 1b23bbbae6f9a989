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
//
// What a suspended frame keeps is visible to the garbage collector, as a native coroutine's frame is:
// - parameters: every by-value parameter that is a Python object (py::object and its subclasses) or a Task
//   is found through the promise type, with nothing to write in the body;
// - locals: a Python object that a body keeps across a co_await is declared rt::Held<> (rt::Held<py::dict>,
//   ..., or rt::Held<S> for a struct S with a visit_held(const S&, visitproc, void*) found by lookup). It links
//   itself into the list of the frame that runs when it is made, and unlinks when it dies.
// - temporaries: a temporary of the full expression that holds a co_await lives across the suspension, out
//   of sight (`co_await await_py(obj.attr("m")(arg))` keeps the bound method): make the awaitable in a
//   statement of its own, `py::object call = obj.attr("m")(arg); co_await await_py(std::move(call));`. The
//   same holds for the iterator of a range-for over a Python iterable whose body awaits.
// The driver of the outermost Task (coroutine.cpp) and the owner of a generator (async_gen.cpp) walk their
// frame, the Task it awaits, and so on down, in tp_traverse; tp_clear destroys the frames.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/errors.hpp"
#include "runtime/py.hpp"

namespace sorvex::rt {

template <class T>
class Task;
class AsyncGen;

namespace detail {

struct PromiseBase;

// The frame whose code runs on this thread: set whenever a frame starts or resumes (by the awaiter it
// resumes from), so an rt::Held made there knows its frame. Only read while a frame runs.
// Initial-exec: one load from the thread pointer, where the general model calls __tls_get_addr (a few
// nanoseconds per Held, which a chain of immediate awaits measures).
#define SORVEX_FAST_TLS __attribute__((tls_model("initial-exec")))
inline thread_local PromiseBase* t_frame SORVEX_FAST_TLS = nullptr;

// Where the frame being made was allocated: its parameters are the objects inside it.
struct NewFrame {
  const char* base;
  std::size_t size;
};
inline thread_local NewFrame t_new_frame SORVEX_FAST_TLS{nullptr, 0};

// A link in a frame's list of the Python references it keeps. A lone node points at itself.
struct Root {
  Root* prev;
  Root* next;
  int (*visit_fn)(const Root*, visitproc, void*);

  Root() noexcept : prev(this), next(this), visit_fn(nullptr) {}
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  ~Root() = default;  // the owner leaves the list first (leave), before its value goes

  void link_after(Root* head) noexcept {
    next = head->next;
    prev = head;
    next->prev = this;
    head->next = this;
  }
  void leave() noexcept {
    prev->next = next;
    next->prev = prev;
  }
  void unlink() noexcept {
    leave();
    prev = next = this;
  }
};

template <class T>
inline constexpr bool is_object_vector_v = false;
template <class T, class A>
inline constexpr bool is_object_vector_v<std::vector<T, A>> = std::is_base_of_v<py::object, T>;

template <class T>
inline constexpr bool is_task_v = false;
template <class T>
inline constexpr bool is_task_v<Task<T>> = true;

// A parameter whose value the frame keeps for the collector to see: an owned Python reference or a Task.
template <class T>
inline constexpr bool visible_param_v =
    std::is_base_of_v<py::object, std::remove_cv_t<T>> || is_task_v<std::remove_cv_t<T>>;

constexpr std::size_t kMaxVisibleParams = 6;

int traverse_frame(const PromiseBase* p, visitproc visit, void* arg);

struct PromiseBase {
  std::coroutine_handle<> continuation;  // the awaiting frame; empty for the outermost Task
  py::object error;                      // the exception that ended the body, as a Python object
  Root roots;                            // the Python references the body's locals keep (rt::Held)
  PromiseBase* child = nullptr;          // the Task frame this one awaits now
  PromiseBase* parent = nullptr;         // the frame that awaits this one now
  // The parameters the collector sees: their addresses in the frame, read by a visitor made for their types.
  int (*visit_params)(const PromiseBase*, visitproc, void*) = nullptr;
  const void* params[kMaxVisibleParams];

  PromiseBase() noexcept = default;
  PromiseBase(const PromiseBase&) = delete;
  PromiseBase& operator=(const PromiseBase&) = delete;
  // Normally every Held of the frame is gone by now (locals die before the promise); one made where it does
  // not belong is let go rather than left pointing here.
  ~PromiseBase() {
    while (roots.next != &roots) roots.next->unlink();
  }

  // Records the parameters that hold Python objects. Called by the promise constructor with the frame's own
  // copies of the parameters; a reference parameter (whose object lives outside the frame) is left out.
  template <class... Args>
  void capture(Args&... args) noexcept {
    constexpr std::size_t n = (std::size_t{0} + ... + std::size_t{visible_param_v<Args>});
    static_assert(n <= kMaxVisibleParams, "a Task with more Python parameters than the promise records");
    if constexpr (n > 0) {
      const char* base = t_new_frame.base;
      std::size_t size = t_new_frame.size;
      const char* self = reinterpret_cast<const char*>(this);
      if (base == nullptr || self < base || self >= base + size) return;
      std::size_t i = 0;
      auto record = [&](const auto& a) {
        if constexpr (visible_param_v<std::remove_reference_t<decltype(a)>>) {
          const char* at = reinterpret_cast<const char*>(&a);
          params[i++] = (at >= base && at < base + size) ? static_cast<const void*>(&a) : nullptr;
        }
      };
      (record(args), ...);
      visit_params = &visit_params_of<std::remove_cv_t<Args>...>;
    }
  }

  template <class... Args>
  static int visit_params_of(const PromiseBase* p, visitproc visit, void* arg);

  struct InitialAwaiter {
    PromiseBase* self;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept { t_frame = self; }
  };
  InitialAwaiter initial_suspend() noexcept { return {this}; }

  // Frames are small and short-lived, like the interpreter's own coroutines: pymalloc serves them faster
  // than the C heap.
  static void* operator new(std::size_t size) {
    void* p = PyObject_Malloc(size);
    if (p == nullptr) throw std::bad_alloc();
    t_new_frame = NewFrame{static_cast<const char*>(p), size};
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

namespace detail {

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Promise() noexcept = default;
  template <class... Args>
  explicit Promise(Args&... args) noexcept {
    capture(args...);
  }
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Promise() noexcept = default;
  template <class... Args>
  explicit Promise(Args&... args) noexcept {
    capture(args...);
  }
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

  // The frame's references, for the collector, unless a frame that awaits it walks it as its child.
  int traverse(visitproc visit, void* arg) const {
    if (!h_ || h_.promise().parent != nullptr) return 0;
    return detail::traverse_frame(&h_.promise(), visit, arg);
  }

  struct Awaiter {
    handle h;
    detail::PromiseBase* awaiting = nullptr;
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      awaiting = &parent.promise();
      promise_type& p = h.promise();
      p.continuation = parent;
      p.parent = awaiting;
      awaiting->child = &p;
      return h;
    }
    T await_resume() {
      detail::t_frame = awaiting;
      awaiting->child = nullptr;
      promise_type& p = h.promise();
      p.parent = nullptr;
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

// Visits a frame and the frames it awaits, innermost last: parameters, then the locals' list.
inline int traverse_frame(const PromiseBase* p, visitproc visit, void* arg) {
  for (; p != nullptr; p = p->child) {
    if (p->visit_params != nullptr) {
      if (int rc = p->visit_params(p, visit, arg)) return rc;
    }
    for (const Root* n = p->roots.next; n != &p->roots; n = n->next) {
      if (int rc = n->visit_fn(n, visit, arg)) return rc;
    }
  }
  return 0;
}

template <class T>
int visit_param(const void* at, visitproc visit, void* arg) {
  if (at == nullptr) return 0;
  if constexpr (is_task_v<T>) {
    return static_cast<const T*>(at)->traverse(visit, arg);
  } else {
    Py_VISIT(static_cast<const T*>(at)->ptr());
    return 0;
  }
}

template <class... Args>
int PromiseBase::visit_params_of(const PromiseBase* p, visitproc visit, void* arg) {
  std::size_t i = 0;
  int rc = 0;
  auto one = [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (visible_param_v<T>) {
      if (rc == 0) rc = visit_param<T>(p->params[i], visit, arg);
      ++i;
    }
  };
  (one(std::type_identity<Args>{}), ...);
  return rc;
}

}  // namespace detail

// A local of a Task or AsyncGen body that the collector sees while the frame is suspended: a T (py::object
// by default, or any of its subclasses) that links itself into the running frame's list. Declare it for every
// Python object the body keeps across a co_await; it is used as the T it is. For a struct S holding Python
// objects, Held<S> calls visit_held(const S&, visitproc, void*), found by argument-dependent lookup.
// A Held is neither copied nor moved (a parameter of that type would link into its caller's frame); assign
// to it instead. Held<std::vector<py::object>> sees every item.
template <class T = py::object>
class Held : public T, private detail::Root {
 public:
  Held() : T() { attach(); }
  template <class A, class... Rest>
    requires(!std::is_same_v<std::remove_cvref_t<A>, Held> || sizeof...(Rest) > 0)
  Held(A&& a, Rest&&... rest) : T(std::forward<A>(a), std::forward<Rest>(rest)...) {
    attach();
  }
  Held(const Held&) = delete;
  Held(Held&&) = delete;
  Held& operator=(const Held& other) {
    T::operator=(static_cast<const T&>(other));
    return *this;
  }
  Held& operator=(Held&& other) {
    T::operator=(static_cast<T&&>(other));
    return *this;
  }
  template <class A>
    requires(!std::is_same_v<std::remove_cvref_t<A>, Held>)
  Held& operator=(A&& value) {
    T::operator=(std::forward<A>(value));
    return *this;
  }
  // The value, leaving an empty one (std::exchange(held, T()) would need to move a Held).
  T take() { return std::exchange(static_cast<T&>(*this), T()); }

  // Unlinked before T's own destructor drops the reference, so the collector never sees it half gone.
  ~Held() { detail::Root::leave(); }

 private:
  void attach() noexcept {
    visit_fn = &visit_this;
    if (detail::PromiseBase* frame = detail::t_frame) link_after(&frame->roots);
  }
  static int visit_this(const detail::Root* node, visitproc visit, void* arg) {
    const T& value = static_cast<const T&>(*static_cast<const Held*>(node));
    if constexpr (std::is_base_of_v<py::handle, T>) {
      Py_VISIT(value.ptr());
      return 0;
    } else if constexpr (detail::is_task_v<T>) {
      return value.traverse(visit, arg);
    } else if constexpr (detail::is_object_vector_v<T>) {
      for (const auto& item : value) Py_VISIT(item.ptr());
      return 0;
    } else {
      return visit_held(value, visit, arg);
    }
  }
};

}  // namespace sorvex::rt
