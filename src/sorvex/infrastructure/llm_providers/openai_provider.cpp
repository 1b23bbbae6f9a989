// sorvex.infrastructure.llm_providers.openai_provider: OpenAIProvider, chat completions through the
// asynchronous OpenAI client, answered whole (ainvoke) or streamed in text pieces (astream). Every
// OpenAI-compatible provider inherits these two operations unchanged.
#include "runtime/fields.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/clients.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;
namespace llm = sorvex::contracts::llm;
using sorvex::rt::given;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kDoc =
    "LLM adapter for OpenAI's chat-completions API.\n"
    "SRP: wraps openai.AsyncOpenAI into BaseLLMProvider. Does NOT manage prompts.\n"
    "Pattern: Adapter.";

// The client library is imported by every construction (it is loaded once, then found in sys.modules),
// never when the module loads, so the provider registers without it.
void init(py::object self, py::object model, py::object api_key, py::object base_url, py::object organization,
          py::kwargs kwargs) {
  py::module_ openai = kit::client_library(kit::adapters::OpenAIProvider);
  // Read through the instance, so a subclass's own DEFAULT_MODEL is its default.
  self.attr("_model") = given(model) ? model : py::object(self.attr("DEFAULT_MODEL"));
  // base_url and organization go to the client as given: an empty text stays an empty text. One client per
  // event loop (clients.hpp).
  py::dict args;
  args["api_key"] = given(api_key) ? api_key : py::object(py::none());
  args["base_url"] = base_url;
  args["organization"] = organization;
  sorvex::kit::keep_copied_client(self, openai, openai.attr("AsyncOpenAI"), args);
  self.attr("_kwargs") = kwargs;
}

// client.chat.completions.create(model=_model, messages=messages[, stream=True], **options), where options
// are the constructor's request options overlaid with this call's keywords; returns its awaitable. An
// option named like a fixed keyword is refused before anything is sent.
py::object request(const py::object& self, const py::object& messages, const py::dict& options, bool stream) {
  py::object client = sorvex::kit::client_for(self);
  py::object create = SORVEX_ATTR(SORVEX_ATTR(client, "chat"), "completions").attr(SORVEX_STR("create"));
  py::object model = SORVEX_ATTR(self, "_model");
  py::object defaults = SORVEX_ATTR(self, "_kwargs");
  if (stream) {
    return rt::call_with_options(create, SORVEX_KWNAMES("model", "messages", "stream"), {model, messages, Py_True},
                                 defaults, options);
  }
  return rt::call_with_options(create, SORVEX_KWNAMES("model", "messages"), {model, messages}, defaults, options);
}

// response.choices[0].message.content, or "" when that is none or empty. An empty choices list raises
// the interpreter's IndexError.
py::object answer_text(const py::object& response) {
  py::object first = SORVEX_ATTR(response, "choices")[py::int_(0)];
  py::object content = SORVEX_ATTR(SORVEX_ATTR(first, "message"), "content");
  return given(content) ? content : py::str("");
}

// The text piece of one stream chunk, or a null object when the chunk has none: no content in the
// delta, an empty text, or no choices at all (Azure sends such a chunk first, and OpenAI one last when
// usage is included).
py::object piece_of(const py::object& chunk) {
  py::object choices = SORVEX_ATTR(chunk, "choices");
  if (!given(choices)) return py::object();
  py::object content = choices[py::int_(0)].attr(SORVEX_STR("delta")).attr(SORVEX_STR("content"));
  return given(content) ? content : py::object();
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_llm_providers_openai_provider, m) {
  kit::Adapter adapter(m, kit::adapters::OpenAIProvider, kDoc);
  adapter.refuse_pickling()
      .constant("DEFAULT_MODEL", py::str("gpt-4o"))
      .init(init, py::arg("model") = py::str(""), py::arg("api_key") = py::str(""), py::arg("base_url") = py::none(),
            py::arg("organization") = py::none())
      .value<llm::ainvoke>([](py::object self, py::object messages,
                              py::dict options) { return request(self, messages, options, false); },
                           answer_text)
      .stream<llm::astream>(
          [](py::object self, py::object messages, py::dict options) {
            return kit::awaited_items(request(self, messages, options, true));
          },
          piece_of)
      .define();
}
