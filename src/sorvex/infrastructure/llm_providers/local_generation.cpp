/*
 * Turns a message list into one prompt, runs a blocking generation on the instance's executor and
 * hands the text back as a result object or a single streamed piece. The streaming path goes
 * through the instance's ainvoke, so both paths share one route to the model. The blocking step is
 * expected to call the loader, which fills the field named by the spec on first use and returns
 * its content afterwards. Formatting happens on the event loop's side, before the job is
 * submitted.
 */
#include "sorvex/infrastructure/llm_providers/local_generation.hpp"

#include <string>
#include <utility>

#include "runtime/errors.hpp"
#include "runtime/fields.hpp"

namespace rt = sorvex::rt;

namespace sorvex::local_generation {
namespace {
namespace SORVEX_UNIT {

// Raises ImportError(message) with `cause` as its cause (and context), as `raise ImportError(message) from
// cause` does.
[[noreturn]] void explain(const py::object& cause, const char* message) {
  py::object err = py::reinterpret_steal<py::object>(PyObject_CallOneArg(PyExc_ImportError, py::str(message).ptr()));
  if (!err) throw py::error_already_set();
  PyException_SetContext(err.ptr(), Py_NewRef(cause.ptr()));  // both steal a reference
  PyException_SetCause(err.ptr(), Py_NewRef(cause.ptr()));
  rt::throw_exception(err);
}

// `from <module> import <entry>`, with a missing module or entry explained by the install message.
py::object lookup(const local_model::Spec& spec) {
  py::module_ module = rt::import_or_explain(spec.module, spec.install_message);
  PyObject* found = PyObject_GetAttrString(module.ptr(), spec.entry);
  if (found != nullptr) return py::reinterpret_steal<py::object>(found);
  // Reading an attribute can itself import something, as in a package that loads its names lazily,
  // so an ImportError can surface here even though the module was imported.
  if (PyErr_ExceptionMatches(PyExc_ImportError)) {
    explain(rt::fetch_exception(), spec.install_message);
  }
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    // What the import statement reports for a name its module lacks.
    py::object missing = rt::fetch_exception();
    // For module "llama_cpp" and entry "Llama" this reads: cannot import name 'Llama' from
    // 'llama_cpp'. The AttributeError becomes this error's context, and this error becomes the
    // cause of the one carrying the install message.
    std::string text = std::string("cannot import name '") + spec.entry + "' from '" + spec.module + "'";
    py::object cause = py::reinterpret_steal<py::object>(PyObject_CallOneArg(PyExc_ImportError, py::str(text).ptr()));
    if (!cause) throw py::error_already_set();
    PyException_SetContext(cause.ptr(), Py_NewRef(missing.ptr()));
    explain(cause, spec.install_message);
  }
  throw py::error_already_set();
}

py::object format_prompt(const py::object& self, const py::object& messages) {
  return rt::call_method(self, SORVEX_STR("_format_messages"), {messages});
}

// Only the function is cached. It is called anew each time, so the loop is the one running now,
// and it raises RuntimeError when there is none.
py::object running_loop() { return SORVEX_CACHED_ATTR("asyncio", "get_running_loop")(); }

// loop.run_in_executor(self._executor, self._invoke_sync, prompt): the job is submitted now.
rt::PyAwait submit(const py::object& self, const py::object& loop, const py::object& prompt) {
  py::object run = SORVEX_ATTR(loop, "run_in_executor");
  return rt::await_py(
      run(SORVEX_ATTR(self, "_executor"), SORVEX_ATTR(self, "_invoke_sync"), prompt));
}

py::object generation_error() { return rt::error_class("GenerationError"); }

// self.ainvoke(messages, **kwargs)
py::object call_ainvoke(const py::object& self, const py::object& messages, const py::dict& kwargs) {
  py::object ainvoke = SORVEX_ATTR(self, "ainvoke");
  PyObject* result = PyObject_Call(ainvoke.ptr(), py::make_tuple(messages).ptr(), kwargs.ptr());
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// GenerationError(str(result.error)), raised without a cause.
[[noreturn]] void raise_carried(const py::object& result) {
  rt::throw_exception(generation_error()(py::str(SORVEX_ATTR(result, "error"))));
}

py::object value_of(const py::object& result) { return SORVEX_ATTR(result, "value"); }

}  // namespace SORVEX_UNIT
}  // namespace

// The check and the later store take no lock; running on the single worker is what keeps two calls
// from both building the model. The field is written only after the build returns, so a failed
// load is tried again on the next call.
py::object load(const py::object& self, const local_model::Spec& spec) {
  py::object loaded = self.attr(spec.field);
  if (!loaded.is_none()) return loaded;
  py::object entry_point = SORVEX_UNIT::lookup(spec);
  loaded = spec.build(self, entry_point);
  self.attr(spec.field) = loaded;
  return loaded;
}

rt::Task<py::object> invoke(py::object self, py::object messages, py::dict kwargs) {
  (void)kwargs;  // no generation option can be changed per call
  rt::Held<> prompt = SORVEX_UNIT::format_prompt(self, messages);
  rt::Held<> loop = SORVEX_UNIT::running_loop();
  rt::Held<> result;
  rt::Held<> failure;
  try {
    // The executor and _invoke_sync are looked up inside the try, so a failed lookup or a refused
    // submission also becomes an Err, not just a failed generation.
    rt::Held<> text = co_await SORVEX_UNIT::submit(self, loop, prompt);
    result = rt::make_ok(text);
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure) result = rt::err_from(failure, SORVEX_UNIT::generation_error());  // cancellation is raised again
  co_return result;
}

rt::AsyncGen stream(py::object self, py::object messages, py::dict kwargs) {
  rt::Held<> result = co_await rt::await_py(SORVEX_UNIT::call_ainvoke(self, messages, kwargs));
  if (rt::is_err(result)) SORVEX_UNIT::raise_carried(result);
  co_yield SORVEX_UNIT::value_of(result);
}

py::object join_lines(const py::object& messages, py::object (*line)(const py::object& role, const py::object& content),
                      const char* cue) {
  py::list lines;
  rt::for_each(messages, [&](const py::object& message) {
    py::object role = rt::get_or(message, SORVEX_STR("role"), SORVEX_STR("user"));
    py::object content = rt::get_or(message, SORVEX_STR("content"), SORVEX_STR(""));
    lines.append(line(role, content));
  });
  // With no messages the join gives an empty string and the prompt is the cue alone. One user
  // message "Hi", written as "user: Hi" with the cue "\nassistant:", gives "user: Hi\nassistant:".
  PyObject* joined = PyUnicode_Join(SORVEX_STR("\n").ptr(), lines.ptr());
  if (joined == nullptr) throw py::error_already_set();
  auto body = py::reinterpret_steal<py::object>(joined);
  PyObject* prompt = PyUnicode_Concat(body.ptr(), py::str(cue).ptr());
  if (prompt == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(prompt);
}

}  // namespace sorvex::local_generation
