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

// OpenAI's client library fills each setting it is not given from OpenAI's own variables: the organisation and
// project headers (OPENAI_ORG_ID, OPENAI_PROJECT_ID), the admin key (OPENAI_ADMIN_KEY), the webhook secret
// (OPENAI_WEBHOOK_SECRET) and headers sent with every request (OPENAI_CUSTOM_HEADERS; an Authorization among
// them would replace the key). They belong to OpenAI, not to another vendor's host, so an OpenAI-compatible
// provider's client is built with what keeps each out, all public constructor arguments: an empty admin key and
// webhook secret, and default headers that omit (openai.Omit) the organisation unless the caller gave one, the
// project and every header that OPENAI_CUSTOM_HEADERS names now, and send the provider's own key as the
// Authorization (an explicit one makes the library drop the variable's). The client is built once, right after,
// and reads the variables only then.
void keep_openais_settings_out(const py::module_& openai, py::dict& args, const py::object& key) {
  py::object omit = openai.attr("Omit")();
  py::dict headers;
  if (args["organization"].is_none()) headers["OpenAI-Organization"] = omit;
  headers["OpenAI-Project"] = omit;
  py::object custom = rt::call_method(SORVEX_CACHED_ATTR("os", "environ"), SORVEX_STR("get"),
                                      {py::str("OPENAI_CUSTOM_HEADERS"), py::str("")});
  if (PyUnicode_Check(custom.ptr())) {
    for (py::handle line : custom.attr("split")("\n")) {
      py::tuple parts = line.attr("partition")(":");
      if (rt::given(parts[1])) headers[py::str(parts[0].attr("strip")())] = omit;
    }
  }
  // After the omitted ones: a variable's "authorization" in any case is replaced, not kept beside.
  for (py::handle name : py::list(headers.attr("keys")())) {
    if (!rt::equal(name.attr("lower")(), SORVEX_STR("authorization"))) continue;
    if (PyDict_DelItem(headers.ptr(), name.ptr()) < 0) throw py::error_already_set();
  }
  headers["Authorization"] = py::str("Bearer ") + py::str(key);
  args["default_headers"] = headers;
  args["admin_api_key"] = py::str("");
  args["webhook_secret"] = py::str("");
}

// The client library is imported by every construction (it is loaded once, then found in sys.modules),
// never when the module loads, so the provider registers without it.
void init(py::object self, py::object model, py::object api_key, py::object base_url, py::object organization,
          py::kwargs kwargs) {
  py::module_ openai = kit::client_library(kit::adapters::OpenAIProvider);
  // Read through the instance, so a subclass's own DEFAULT_MODEL is its default.
  self.attr("_model") = given(model) ? model : py::object(self.attr("DEFAULT_MODEL"));
  // base_url and organization go to the client as given: an empty text stays an empty text. The client serves
  // every event loop, through each loop's own connection pool (clients.hpp).
  py::dict args;
  args["api_key"] = given(api_key) ? api_key : py::object(py::none());
  args["base_url"] = base_url;
  args["organization"] = organization;
  py::handle compatible =
      SORVEX_CACHED_ATTR("sorvex.infrastructure.llm_providers.openai_compatible", "OpenAICompatibleProvider");
  int not_openai = PyObject_IsInstance(self.ptr(), compatible.ptr());
  if (not_openai < 0) throw py::error_already_set();
  if (not_openai == 1) keep_openais_settings_out(openai, args, args["api_key"]);
  self.attr("_client") = kit::vendor_client(openai, openai.attr("AsyncOpenAI"), args);
  self.attr("_kwargs") = kwargs;
}

// client.chat.completions.create(model=_model, messages=messages[, stream=True], **options), where options
// are the constructor's request options overlaid with this call's keywords; returns its awaitable. An
// option named like a fixed keyword is refused before anything is sent.
py::object request(const py::object& self, const py::object& messages, const py::dict& options, bool stream) {
  py::object client = SORVEX_ATTR(self, "_client");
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
