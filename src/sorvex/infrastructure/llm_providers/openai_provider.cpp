// sorvex.infrastructure.llm_providers.openai_provider: OpenAIProvider, chat completions through the
// asynchronous OpenAI client, answered whole (ainvoke) or streamed in text pieces (astream). Every
// OpenAI-compatible provider inherits these two operations unchanged.
#include <string>
#include <utility>
#include <vector>

#include "runtime/async_gen.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

namespace {

constexpr const char* kProviderDoc =
    "LLM adapter for OpenAI's chat-completions API.\n"
    "SRP: wraps openai.AsyncOpenAI into BaseLLMProvider. Does NOT manage prompts.\n"
    "Pattern: Adapter.";

// Python truthiness; a failing __bool__ raises.
bool truthy(py::handle value) {
  int r = PyObject_IsTrue(value.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// "Not given": none or an empty text.
bool given(py::handle value) { return !value.is_none() && truthy(value); }

py::handle generation_error() { return SORVEX_CACHED_ATTR("sorvex.shared.errors", "GenerationError"); }

// The client library is imported by every construction (it is loaded once, then found in sys.modules),
// never when the module loads, so the provider registers without it.
void init(py::object self, py::object model, py::object api_key, py::object base_url, py::object organization,
          py::kwargs kwargs) {
  py::module_ openai = rt::import_or_explain("openai", "Install 'openai' to use OpenAIProvider.");
  // Read through the instance, so a subclass's own DEFAULT_MODEL is its default.
  self.attr("_model") = given(model) ? model : py::object(self.attr("DEFAULT_MODEL"));
  py::object key = given(api_key) ? api_key : py::none();
  // base_url and organization go to the client as given: an empty text stays an empty text.
  self.attr("_client") = openai.attr("AsyncOpenAI")(py::arg("api_key") = key, py::arg("base_url") = base_url,
                                                    py::arg("organization") = organization);
  self.attr("_kwargs") = kwargs;
}

// Starts the request client.chat.completions.create(model=_model, messages=messages[, stream=True],
// **options), where options are the constructor's request options overlaid with this call's keywords,
// and returns its awaitable. An option named like a fixed keyword is refused before anything is sent,
// with the interpreter's own text for a keyword given twice.
py::object start_request(const py::object& self, const py::object& messages, const py::dict& call_options,
                         bool stream) {
  py::object create =
      self.attr(SORVEX_STR("_client")).attr(SORVEX_STR("chat")).attr(SORVEX_STR("completions")).attr(SORVEX_STR("create"));
  py::object model = self.attr(SORVEX_STR("_model"));
  py::object defaults = self.attr(SORVEX_STR("_kwargs"));

  bool no_defaults = PyDict_Check(defaults.ptr()) && PyDict_GET_SIZE(defaults.ptr()) == 0;
  if (no_defaults && PyDict_GET_SIZE(call_options.ptr()) == 0) {  // the common case: no options at all
    PyObject* args[] = {nullptr, model.ptr(), messages.ptr(), Py_True};
    py::handle names = stream ? SORVEX_KWNAMES("model", "messages", "stream") : SORVEX_KWNAMES("model", "messages");
    PyObject* r = PyObject_Vectorcall(create.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr());
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }

  // A fresh map: the constructor's options stay as they were.
  py::dict options;
  if (PyDict_Merge(options.ptr(), defaults.ptr(), 1) < 0) throw py::error_already_set();
  if (PyDict_Merge(options.ptr(), call_options.ptr(), 1) < 0) throw py::error_already_set();

  size_t fixed = stream ? 3 : 2;
  size_t total = fixed + static_cast<size_t>(PyDict_GET_SIZE(options.ptr()));
  std::vector<PyObject*> args(total + 1, nullptr);
  py::tuple names(total);
  auto put_name = [&](size_t i, py::handle name) { PyTuple_SET_ITEM(names.ptr(), i, name.inc_ref().ptr()); };
  args[1] = model.ptr();
  put_name(0, SORVEX_STR("model"));
  args[2] = messages.ptr();
  put_name(1, SORVEX_STR("messages"));
  if (stream) {
    args[3] = Py_True;
    put_name(2, SORVEX_STR("stream"));
  }
  size_t i = fixed;
  PyObject *name, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(options.ptr(), &pos, &name, &value)) {
    if (!PyUnicode_Check(name)) throw py::type_error("keywords must be strings");
    int taken = 0;
    for (size_t f = 0; f < fixed && !taken; ++f) {
      taken = PyUnicode_Compare(name, PyTuple_GET_ITEM(names.ptr(), f)) == 0;
    }
    if (taken) rt::raise_duplicate_keyword(rt::function_str(create), py::str(name).cast<std::string>());
    args[i + 1] = value;
    put_name(i, name);
    ++i;
  }
  // `options` keeps the values alive for the call.
  PyObject* r = PyObject_Vectorcall(create.ptr(), args.data() + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// response.choices[0].message.content, or "" when that is none or empty. An empty choices list raises
// the interpreter's IndexError.
py::object answer_text(const py::object& response) {
  py::object choices = response.attr(SORVEX_STR("choices"));
  py::object first = choices[py::int_(0)];
  py::object content = first.attr(SORVEX_STR("message")).attr(SORVEX_STR("content"));
  if (!given(content)) return py::str("");
  return content;
}

// The text piece of one stream chunk, or a null object when the chunk has none: no content in the
// delta, an empty text, or no choices at all (Azure sends such a chunk first, and OpenAI one last when
// usage is included).
py::object piece_of(const py::object& chunk) {
  py::object choices = chunk.attr(SORVEX_STR("choices"));
  if (!given(choices)) return py::object();
  py::object content = choices[py::int_(0)].attr(SORVEX_STR("delta")).attr(SORVEX_STR("content"));
  if (!given(content)) return py::object();
  return content;
}

// GenerationError(str(error)) raised from `error`; anything but an ordinary error goes on unchanged.
[[noreturn]] void raise_generation_error(const py::object& error) {
  if (!rt::is_ordinary(error)) rt::throw_exception(error);
  py::object wrapped = generation_error()(py::str(error));
  PyException_SetCause(wrapped.ptr(), Py_NewRef(error.ptr()));  // both steal a reference
  PyException_SetContext(wrapped.ptr(), Py_NewRef(error.ptr()));
  rt::throw_exception(wrapped);
}

rt::Task<py::object> ainvoke(py::object self, py::object messages, py::dict options) {
  py::object result;
  py::object failure;
  try {
    py::object response = co_await rt::await_py(start_request(self, messages, options, false));
    result = rt::make_ok(answer_text(response));
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure) {
    if (!rt::is_ordinary(failure)) rt::throw_exception(failure);  // cancellation and interrupts go on
    result = rt::make_err(generation_error()(py::str(failure)));
  }
  co_return result;
}

// Nothing is sent until the first piece is asked for. Failures become GenerationError; closing the
// iterator or cancelling its task unwinds this frame at the co_yield, unconverted, and the service's
// stream is simply dropped.
rt::AsyncGen astream(py::object self, py::object messages, py::dict options) {
  py::object failure;
  py::object it;
  try {
    py::object stream = co_await rt::await_py(start_request(self, messages, options, true));
    it = stream.attr("__aiter__")();
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure) raise_generation_error(failure);
  while (true) {
    py::object piece;
    bool ended = false;
    try {
      py::object chunk = co_await rt::next_item(it);
      if (!chunk) {
        ended = true;
      } else {
        piece = piece_of(chunk);
      }
    } catch (...) {
      failure = rt::exception_from_current();
    }
    if (failure) raise_generation_error(failure);
    if (ended) break;
    if (piece) co_yield std::move(piece);
  }
}

}  // namespace

SORVEX_MODULE(infrastructure_llm_providers_openai_provider, m) {
  py::object base = py::module_::import("sorvex.domain.interfaces.llm").attr("BaseLLMProvider");
  py::dict ns;
  ns["DEFAULT_MODEL"] = py::str("gpt-4o");
  ns["__init__"] = rt::method("__init__", init, py::arg("model") = py::str(""), py::arg("api_key") = py::str(""),
                              py::arg("base_url") = py::none(), py::arg("organization") = py::none());
  ns["ainvoke"] = rt::method(
      "ainvoke",
      [](py::object self, py::object messages, py::kwargs kwargs) {
        return rt::to_coroutine(ainvoke(std::move(self), std::move(messages), std::move(kwargs)),
                                "OpenAIProvider.ainvoke");
      },
      py::arg("messages"));
  ns["astream"] = rt::method(
      "astream",
      [](py::object self, py::object messages, py::kwargs kwargs) {
        return rt::to_async_iterator(astream(std::move(self), std::move(messages), std::move(kwargs)),
                                     "OpenAIProvider.astream");
      },
      py::arg("messages"));
  rt::define_class(m, "OpenAIProvider", kProviderDoc, ns, py::make_tuple(base));
}
