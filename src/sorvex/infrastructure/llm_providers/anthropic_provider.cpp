// sorvex.infrastructure.llm_providers.anthropic_provider: AnthropicProvider, Claude models through the
// asynchronous Anthropic client's Messages API, answered whole (ainvoke) or streamed in text pieces
// (astream). Loading the module registers "anthropic"; the client library is imported only when a
// provider is constructed.
#include <utility>

#include "runtime/async_with.hpp"
#include "sorvex/infrastructure/adapter.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;
namespace llm = sorvex::contracts::llm;
using sorvex::rt::truthy;

namespace {

constexpr const char* kProviderDoc =
    "LLM adapter for Anthropic's Messages API (Claude models).\n"
    "SRP: wraps anthropic.AsyncAnthropic into BaseLLMProvider.\n"
    "Pattern: Adapter.";

void init(py::object self, py::object model, py::object api_key, py::object max_tokens, py::kwargs kwargs) {
  py::module_ anthropic = kit::client_library(kit::adapters::AnthropicProvider);
  // Read through the instance, so a subclass's own DEFAULT_MODEL is its default.
  self.attr("_model") = truthy(model) ? model : py::object(self.attr("DEFAULT_MODEL"));
  self.attr("_max_tokens") = max_tokens;
  // No key: the client library finds its credentials itself. Nothing else is passed to the client.
  self.attr("_client") = anthropic.attr("AsyncAnthropic")(py::arg("api_key") = truthy(api_key) ? api_key : py::none());
  self.attr("_kwargs") = kwargs;
}

// message.get(key, default), without a method call for plain dicts.
py::object entry(py::handle message, py::handle key, py::handle fallback) {
  if (PyDict_CheckExact(message.ptr())) {
    PyObject* value = PyDict_GetItemWithError(message.ptr(), key.ptr());  // borrowed
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(fallback);
  }
  return rt::call_method(message, SORVEX_STR("get"), {key, fallback});
}

// (system text, the other messages): the last "system" message's content ("" when it has none) is the
// system text; every other message, with any role or none, is kept as it is and in order.
py::object split_messages(py::object self, py::object messages) {
  (void)self;
  py::object system = py::str("");
  py::list rest;
  PyObject* iterator = PyObject_GetIter(messages.ptr());
  if (iterator == nullptr) throw py::error_already_set();
  auto it = py::reinterpret_steal<py::object>(iterator);
  while (PyObject* next = PyIter_Next(it.ptr())) {
    auto message = py::reinterpret_steal<py::object>(next);
    py::object role = entry(message, SORVEX_STR("role"), py::none());
    int is_system = PyObject_RichCompareBool(role.ptr(), SORVEX_STR("system").ptr(), Py_EQ);
    if (is_system < 0) throw py::error_already_set();
    if (is_system) {
      system = entry(message, SORVEX_STR("content"), py::str(""));
    } else {
      rest.append(message);
    }
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::make_tuple(system, rest);
}

// self._split_messages(messages), unpacked like `system, rest = ...`, so a subclass's own split takes part.
std::pair<py::object, py::object> split_through(const py::object& self, const py::object& messages) {
  py::object pair = rt::call_method(self, SORVEX_STR("_split_messages"), {messages});
  py::object items = py::reinterpret_steal<py::object>(PySequence_Tuple(pair.ptr()));
  if (!items) throw py::error_already_set();
  Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
  if (n != 2) {
    if (n < 2) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
    else PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw py::error_already_set();
  }
  return {items[py::int_(0)], items[py::int_(1)]};
}

// client.messages.<operation>(model=_model, max_tokens=_max_tokens, system=system, messages=rest,
// **{**_kwargs, **call_options}). An extra keyword named like a fixed one is refused before anything is
// sent, with the interpreter's own text for a keyword given twice.
py::object send(const py::object& self, const py::object& messages, const py::dict& call_options,
                py::handle operation) {
  auto [system, rest] = split_through(self, messages);
  py::object call = self.attr(SORVEX_STR("_client")).attr(SORVEX_STR("messages")).attr(operation);
  py::object model = self.attr(SORVEX_STR("_model"));
  py::object max_tokens = self.attr(SORVEX_STR("_max_tokens"));
  py::object defaults = self.attr(SORVEX_STR("_kwargs"));

  return rt::call_with_options(call, SORVEX_KWNAMES("model", "max_tokens", "system", "messages"),
                               {model, max_tokens, system, rest}, defaults, call_options);
}

// response.content[0].text: an empty content raises the interpreter's IndexError.
py::object answer_text(const py::object& response) {
  return response.attr(SORVEX_STR("content"))[py::int_(0)].attr(SORVEX_STR("text"));
}

// The stream: nothing is sent until the first piece is asked for; the stream context is entered and left with
// the interpreter's `async with` rules (iterate_within), so closing the iterator or cancelling its task leaves
// the context with that signal.
rt::AsyncGen pieces(py::object self, py::object messages, py::dict options) {
  return rt::iterate_within(send(self, messages, options, SORVEX_STR("stream")),
                            py::reinterpret_borrow<py::object>(SORVEX_STR("text_stream")));
}

}  // namespace

SORVEX_MODULE(infrastructure_llm_providers_anthropic_provider, m) {
  kit::Adapter(m, kit::adapters::AnthropicProvider, kProviderDoc)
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
