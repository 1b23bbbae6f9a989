// sorvex._bridge: small C++ coroutines over Python awaitables, for the bridge's tests and benchmark.
// Not part of the public API.
#include <stdexcept>
#include <string>

#include "runtime/async_gen.hpp"
#include "runtime/async_with.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/modules.hpp"

namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {

// state = await node(state) for each node: the shape of a graph run without its bookkeeping.
rt::Task<py::object> chain(py::list nodes, py::object state) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(nodes.ptr()); ++i) {
    rt::Held<> node = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(nodes.ptr(), i));
    PyObject* arg = state.ptr();
    PyObject* call = PyObject_Vectorcall(node.ptr(), &arg, 1, nullptr);
    if (call == nullptr) throw py::error_already_set();
    state = co_await rt::await_py(py::reinterpret_steal<py::object>(call));
  }
  co_return state;
}

rt::Task<py::object> await_each(py::list awaitables) {
  rt::Held<py::list> results;
  for (py::handle a : awaitables) results.append(co_await rt::await_py(py::reinterpret_borrow<py::object>(a)));
  co_return results;
}

// Awaits `awaitable`, then calls `after()`: shows that nothing after a cancelled await runs.
rt::Task<py::object> await_then(py::object awaitable, py::object after) {
  rt::Held<> value = co_await rt::await_py(std::move(awaitable));
  after();
  co_return value;
}

rt::Task<py::object> nested(py::object awaitable, int depth) {
  if (depth == 0) co_return co_await rt::await_py(std::move(awaitable));
  co_return co_await nested(std::move(awaitable), depth - 1);
}

rt::Task<py::object> fail_in_cpp(std::string message) {
  throw std::runtime_error(message);
  co_return py::none();
}

rt::Task<void> touch(py::object target) {
  target.attr("append")("touched");
  co_return;
}

rt::Task<py::object> run_void(py::object target) {
  co_await touch(target);
  co_return target;
}

// Keeps `kept` in a local of an inner frame while `awaitable` is pending, then returns it: what the
// collector must see through the driver, two frames down.
rt::Task<py::object> keep_inner(py::object awaitable, py::object kept) {
  rt::Held<> local = std::move(kept);
  co_await rt::await_py(std::move(awaitable));
  co_return local;
}

rt::Task<py::object> keep(py::object awaitable, py::object kept) {
  co_return co_await keep_inner(std::move(awaitable), std::move(kept));
}

// Returns (fn's result, the thread the frame resumed on).
rt::Task<py::object> executor_call(py::object executor, py::object fn, py::args args) {
  rt::Held<> value = co_await rt::run_in_executor(executor, fn, args);
  co_return py::make_tuple(value, PyThread_get_thread_ident());
}

// Re-yields the items of a Python async iterator; when closed early it closes the source too, the way
// `async with` leaves its context: the clean-up awaits outside the handler.
rt::AsyncGen relay(py::object source) {
  rt::Held<> it = source.attr("__aiter__")();
  bool closing = false;
  rt::Held<> pending;
  while (true) {
    rt::Held<> item = co_await rt::next_item(it);
    if (!item) break;
    try {
      co_yield item;
    } catch (py::error_already_set& e) {
      closing = true;
      pending = py::reinterpret_borrow<py::object>(e.value());
    }
    if (closing) break;
  }
  if (closing && py::hasattr(it, "aclose")) {
    py::object closer = it.attr("aclose")();
    co_await rt::await_py(std::move(closer));
  }
  if (pending) rt::throw_exception(pending);
}

// Re-yields the items of iterate_within(manager, attribute) through a GenDelegate, passing what the
// consumer raises at the yield (aclose, athrow) on to the inner generator.
rt::AsyncGen delegate_within(py::object manager, py::object attribute) {
  rt::GenDelegate inner(rt::iterate_within(std::move(manager), std::move(attribute)));
  rt::Held<> thrown;
  while (true) {
    rt::Held<> item;
    rt::Held<> failure;
    try {
      if (thrown) {
        item = co_await inner.throw_in(thrown.take());
      } else {
        item = co_await inner.next();
      }
    } catch (...) {
      failure = rt::exception_from_current();
    }
    if (failure) rt::throw_exception(failure);
    if (!item) break;
    try {
      co_yield std::move(item);
    } catch (...) {
      thrown = rt::exception_from_current();
    }
  }
}

rt::AsyncGen countdown(int n) {
  for (int i = n; i > 0; --i) co_yield py::int_(i);
}

// chain(nodes, state) is bound straight to the C API: pybind11's argument dispatch costs about as much
// as a three-node run (0.1 µs), and the benchmark is there to time the bridge.
PyObject* chain_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2 || !PyList_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "chain() takes a list of nodes and a state");
    return nullptr;
  }
  try {
    auto nodes = py::reinterpret_borrow<py::list>(args[0]);
    auto state = py::reinterpret_borrow<py::object>(args[1]);
    return rt::to_coroutine(chain(nodes, state), "chain").release().ptr();
  } catch (...) {
    rt::restore_exception(rt::exception_from_current());
    return nullptr;
  }
}

PyMethodDef chain_def = {"chain", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(chain_entry)),
                         METH_FASTCALL, "chain(nodes, state): state = await node(state) for each node, in C++."};

// Calls fn(): Ok(result), or what err_from makes of the error.
py::object err_from(py::object fn, py::object family) {
  try {
    return rt::make_ok(fn());
  } catch (py::error_already_set& e) {
    return rt::err_from(e, family);
  }
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(bridge, m) {
  PyObject* chain_fn = PyCFunction_NewEx(&chain_def, nullptr, m.attr("__name__").ptr());
  if (chain_fn == nullptr) throw py::error_already_set();
  m.attr("chain") = py::reinterpret_steal<py::object>(chain_fn);
  m.def("await_each", [](py::list a) { return rt::to_coroutine(await_each(a), "await_each"); });
  m.def("await_then", [](py::object a, py::object after) { return rt::to_coroutine(await_then(a, after), "await_then"); });
  m.def("keep", [](py::object a, py::object kept) { return rt::to_coroutine(keep(a, kept), "keep"); });
  m.def("nested", [](py::object a, int depth) { return rt::to_coroutine(nested(a, depth), "nested"); });
  m.def("fail_in_cpp", [](std::string msg) { return rt::to_coroutine(fail_in_cpp(msg), "fail_in_cpp"); });
  m.def("run_void", [](py::object target) { return rt::to_coroutine(run_void(target), "run_void"); });
  m.def("ready", [](py::object v) { return rt::ready_coroutine(v, "ready"); });
  m.def("in_executor", [](py::object executor, py::object fn, py::args args) {
    return rt::to_coroutine(executor_call(executor, fn, args), "in_executor");
  });
  m.def("relay", [](py::object source) { return rt::to_async_iterator(relay(source), "relay"); });
  m.def(
      "within_context",
      [](py::object manager, py::object attribute) {
        return rt::to_async_iterator(rt::iterate_within(std::move(manager), std::move(attribute)), "within_context");
      },
      py::arg("manager"), py::arg("attribute") = py::none());
  m.def(
      "delegate_within",
      [](py::object manager, py::object attribute) {
        return rt::to_async_iterator(delegate_within(std::move(manager), std::move(attribute)), "delegate_within");
      },
      py::arg("manager"), py::arg("attribute") = py::none());
  m.def("countdown", [](int n) { return rt::to_async_iterator(countdown(n), "countdown"); });
  m.def("err_from", &err_from);
  m.def("import_or_explain",
        [](const char* module, const char* message) { return rt::import_or_explain(module, message); });
  m.def("raise_duplicate_keyword", &rt::raise_duplicate_keyword);
}
