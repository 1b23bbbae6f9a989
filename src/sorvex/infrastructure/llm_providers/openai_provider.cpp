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

using sorvex::rt::given;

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
// and returns its awaitable. An option named like a fixed keyword is refused before anything is sent.
py::object start_request(const py::object& self, const py::object& messages, const py::dict& call_options,
                         bool stream) {
  py::object create =
      self.attr(SORVEX_STR("_client")).attr(SORVEX_STR("chat")).attr(SORVEX_STR("completions")).attr(SORVEX_STR("create"));
  py::object model = self.attr(SORVEX_STR("_model"));
  py::object defaults = self.attr(SORVEX_STR("_kwargs"));
  if (stream) {
    return rt::call_with_options(create, SORVEX_KWNAMES("model", "messages", "stream"), {model, messages, Py_True},
                                 defaults, call_options);
  }
  return rt::call_with_options(create, SORVEX_KWNAMES("model", "messages"), {model, messages}, defaults, call_options);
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

rt::Task<py::object> ainvoke(py::object self, py::object messages, py::dict options) {
  return rt::ok_or_err([=] { return start_request(self, messages, options, false); }, answer_text, generation_error());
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
  if (failure) rt::raise_as(failure, generation_error());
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
    if (failure) rt::raise_as(failure, generation_error());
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
