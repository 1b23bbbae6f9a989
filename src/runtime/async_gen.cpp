#include "runtime/async_gen.hpp"

#include "runtime/errors.hpp"

#include <string>

namespace sorvex::rt {
namespace {
namespace SORVEX_UNIT {

struct AsyncIterator {
  AsyncGen gen;
  std::string qualname;
  bool started = false;
  bool running = false;   // a step is in flight: a second __anext__ must fail
  bool finished = false;

  void finish() noexcept {
    finished = true;
    gen.reset();
  }
};

// The iterator inside its Python object, found without a cast that could raise.
AsyncIterator* iterator_of(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  return static_cast<AsyncIterator*>(inst->get_value_and_holder().value_ptr());
}

enum class Step { Next, Throw, Close };

// Resumes the generator frame and comes back when it yields or ends.
// The generator's frames are not linked as the awaiting frame's child: the iterator object owns them and
// shows them to the collector.
struct ResumeGen {
  AsyncGen::handle h;
  detail::PromiseBase* awaiting = nullptr;
  bool await_ready() const noexcept { return false; }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> outer) noexcept {
    awaiting = &outer.promise();
    h.promise().continuation = outer;
    return h;
  }
  void await_resume() const noexcept { detail::t_frame = awaiting; }
};

// Marks the step over; a step whose coroutine is dropped while the generator waits inside it (the
// awaiting task was cancelled and closed) leaves a frame that can never resume, so it is discarded.
struct InFlight {
  Held<> self;
  bool settled = false;
  explicit InFlight(py::object s) : self(std::move(s)) { it().running = true; }
  AsyncIterator& it() const { return self.cast<AsyncIterator&>(); }
  ~InFlight() {
    AsyncIterator& i = it();
    i.running = false;
    if (!settled) i.finish();
  }
};

[[noreturn]] void raise_type(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw py::error_already_set();
}

// Ends the iteration as the interpreter does: StopAsyncIteration without arguments.
[[noreturn]] void raise_stop() {
  PyErr_SetNone(PyExc_StopAsyncIteration);
  throw py::error_already_set();
}

Task<py::object> step(py::object self, Step mode, py::object exc) {
  AsyncIterator& it = self.cast<AsyncIterator&>();
  if (it.running) raise_type(PyExc_RuntimeError, "anext(): asynchronous generator is already running");
  if (it.finished || (!it.started && mode != Step::Next)) {
    it.finish();
    if (mode == Step::Close) co_return py::none();
    if (mode == Step::Throw) throw_exception(exc);
    raise_stop();
  }
  it.started = true;
  AsyncGen::handle h = it.gen.get();
  if (mode == Step::Throw) h.promise().injected = exc;
  if (mode == Step::Close) {
    h.promise().injected = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(PyExc_GeneratorExit));
  }
  InFlight flight(self);
  co_await ResumeGen{h};
  flight.settled = true;

  auto& promise = h.promise();
  if (!h.done()) {
    py::object value = std::move(promise.current);
    if (mode == Step::Close) {
      it.finish();
      raise_type(PyExc_RuntimeError, "async generator ignored GeneratorExit");
    }
    co_return value;
  }
  py::object error = std::move(promise.error);
  it.finish();
  if (mode == Step::Close) {
    if (!error || instance_of(error, PyExc_GeneratorExit) || instance_of(error, PyExc_StopAsyncIteration)) {
      co_return py::none();
    }
    throw_exception(error);
  }
  if (!error) raise_stop();
  raise_from_generator(std::move(error));
}

std::string method_name(const AsyncIterator& it, const char* method) { return it.qualname + "." + method; }

}  // namespace SORVEX_UNIT
}  // namespace

void raise_from_generator(py::object error) {
  bool async_stop = instance_of(error, PyExc_StopAsyncIteration);
  if (async_stop || instance_of(error, PyExc_StopIteration)) {
    // As in the interpreter: a stop signal leaving the body must not end the consumer's loop quietly.
    PyErr_Format(PyExc_RuntimeError, "async generator raised %s", async_stop ? "StopAsyncIteration" : "StopIteration");
    py::object wrapped = fetch_exception();
    PyException_SetCause(wrapped.ptr(), Py_NewRef(error.ptr()));
    PyException_SetContext(wrapped.ptr(), error.release().ptr());
    throw_exception(wrapped);
  }
  throw_exception(error);
}


Task<py::object> next_item(py::object iterator) {
  try {
    py::object next = iterator.attr("__anext__")();
    co_return co_await await_py(std::move(next));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_StopAsyncIteration)) throw;
  }
  co_return py::object();
}

py::object to_async_iterator(AsyncGen gen, const char* qualname) {
  SORVEX_UNIT::AsyncIterator it;
  it.gen = std::move(gen);
  it.qualname = qualname;
  return py::cast(std::move(it));
}

void init_async_iterators(py::module_& root) {
  // A retried import after a failed start-up finds the class already bound.
  if (py::detail::get_type_info(typeid(SORVEX_UNIT::AsyncIterator)) != nullptr) {
    root.attr("_AsyncIterator") = py::type::of<SORVEX_UNIT::AsyncIterator>();
    return;
  }
  // The generator's suspended frames are visible to the collector, and cleared with the iterator when it is
  // garbage; a generator in the middle of a step is left to that step's coroutine, which owns it meanwhile.
  auto setup = py::custom_type_setup([](PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) {
      Py_VISIT(Py_TYPE(self));
      if (!py::detail::is_holder_constructed(self)) return 0;
      auto* it = SORVEX_UNIT::iterator_of(self);
      return it->gen.traverse(visit, arg);
    };
    type->tp_clear = [](PyObject* self) {
      if (!py::detail::is_holder_constructed(self)) return 0;
      auto* it = SORVEX_UNIT::iterator_of(self);
      if (!it->running) it->finish();
      return 0;
    };
  });
  py::class_<SORVEX_UNIT::AsyncIterator>(root, "_AsyncIterator", setup)
      .def("__aiter__", [](py::object self) { return self; })
      // A live iteration cannot be duplicated: a deep copy of a state holding one shares the iterator.
      .def("__deepcopy__", [](py::object self, py::object /*memo*/) { return self; }, py::arg("memo"))
      .def("__anext__",
           [](py::object self) {
             std::string name = SORVEX_UNIT::method_name(self.cast<SORVEX_UNIT::AsyncIterator&>(), "__anext__");
             return to_coroutine(SORVEX_UNIT::step(self, SORVEX_UNIT::Step::Next, py::object()), name.c_str());
           })
      .def("athrow",
           [](py::object self, py::args args) {
             PyObject* exc = thrown_exception(PySequence_Fast_ITEMS(args.ptr()), PyTuple_GET_SIZE(args.ptr()));
             if (exc == nullptr) throw py::error_already_set();
             py::object thrown = py::reinterpret_steal<py::object>(exc);
             std::string name = SORVEX_UNIT::method_name(self.cast<SORVEX_UNIT::AsyncIterator&>(), "athrow");
             return to_coroutine(SORVEX_UNIT::step(self, SORVEX_UNIT::Step::Throw, thrown), name.c_str());
           })
      .def("aclose", [](py::object self) {
        std::string name = SORVEX_UNIT::method_name(self.cast<SORVEX_UNIT::AsyncIterator&>(), "aclose");
        return to_coroutine(SORVEX_UNIT::step(self, SORVEX_UNIT::Step::Close, py::object()), name.c_str());
      });
}

}  // namespace sorvex::rt
