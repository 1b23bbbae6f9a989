// sorvex.infrastructure.llm_providers.anthropic_provider: AnthropicProvider, Claude models through the
// asynchronous Anthropic client's Messages API, answered whole (ainvoke) or streamed in text pieces
// (astream). Loading the module registers "anthropic"; the client library is imported only when a
// provider is constructed.
#include "runtime/async_with.hpp"
#include "runtime/fields.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/clients.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;
namespace llm = sorvex::contracts::llm;
using sorvex::rt::truthy;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kProviderDoc =
    "LLM adapter for Anthropic's Messages API (Claude models).\n"
    "SRP: wraps anthropic.AsyncAnthropic into BaseLLMProvider.\n"
    "Pattern: Adapter.";

void init(py::object self, py::object model, py::object api_key, py::object max_tokens, py::kwargs kwargs) {
  py::module_ anthropic = kit::client_library(kit::adapters::AnthropicProvider);
  // Read through the instance, so a subclass's own DEFAULT_MODEL is its default.
  self.attr("_model") = truthy(model) ? model : py::object(self.attr("DEFAULT_MODEL"));
  self.attr("_max_tokens") = max_tokens;
  // No key: the client library finds its credentials itself, once. Nothing else is passed to the client but
  // the HTTP client sending through each event loop's own connection pool (clients.hpp).
  py::dict args;
  args["api_key"] = truthy(api_key) ? api_key : py::object(py::none());
  self.attr("_client") = kit::vendor_client(anthropic, anthropic.attr("AsyncAnthropic"), args);
  self.attr("_kwargs") = kwargs;
}

// (system text, the other messages): the last "system" message's content ("" when it has none) is the
// system text; every other message, with any role or none, is kept as it is and in order.
py::object split_messages(py::object, py::object messages) {
  py::object system = py::str("");
  py::list rest;
  for (py::handle message : messages) {
    if (rt::equal(rt::get_or(message, SORVEX_STR("role"), Py_None), SORVEX_STR("system"))) {
      system = rt::get_or(message, SORVEX_STR("content"), SORVEX_STR(""));
    } else {
      rest.append(message);
    }
  }
  return py::make_tuple(system, rest);
}

// client.messages.<operation>(model=_model, max_tokens=_max_tokens, system=system, messages=rest,
// **{**_kwargs, **call_options}). An extra keyword named like a fixed one is refused before anything is
// sent, with the interpreter's own text for a keyword given twice.
py::object send(const py::object& self, const py::object& messages, const py::dict& call_options,
                py::handle operation) {
  // `system, rest = self._split_messages(messages)`, so a subclass's own split takes part.
  py::tuple split = rt::unpack(rt::call_method(self, SORVEX_STR("_split_messages"), {messages}), 2);
  py::object call = SORVEX_ATTR(SORVEX_ATTR(self, "_client"), "messages").attr(operation);
  py::object model = SORVEX_ATTR(self, "_model");
  py::object max_tokens = SORVEX_ATTR(self, "_max_tokens");
  py::object defaults = SORVEX_ATTR(self, "_kwargs");
  return rt::call_with_options(call, SORVEX_KWNAMES("model", "max_tokens", "system", "messages"),
                               {model, max_tokens, split[0], split[1]}, defaults, call_options);
}

// response.content[0].text: an empty content raises the interpreter's IndexError.
py::object answer_text(const py::object& response) {
  return SORVEX_ATTR(response, "content")[py::int_(0)].attr(SORVEX_STR("text"));
}

// The stream: nothing is sent until the first piece is asked for; the stream context is entered and left with
// the interpreter's `async with` rules (iterate_within), so closing the iterator or cancelling its task leaves
// the context with that signal.
rt::AsyncGen pieces(py::object self, py::object messages, py::dict options) {
  return rt::iterate_within(send(self, messages, options, SORVEX_STR("stream")),
                            py::reinterpret_borrow<py::object>(SORVEX_STR("text_stream")));
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_llm_providers_anthropic_provider, m) {
  kit::Adapter adapter(m, kit::adapters::AnthropicProvider, kProviderDoc);
  adapter.refuse_pickling()
      .constant("DEFAULT_MODEL", py::str("claude-sonnet-4-6"))
      .init(init, py::arg("model") = py::str(""), py::arg("api_key") = py::str(""),
            py::arg("max_tokens") = py::int_(4096))
      .value<llm::ainvoke>([](py::object self, py::object messages,
                              py::dict options) { return send(self, messages, options, SORVEX_STR("create")); },
                           answer_text)
      .stream<llm::astream>(pieces)
      .method("_split_messages", split_messages, py::arg("messages"))
      .define();
}
