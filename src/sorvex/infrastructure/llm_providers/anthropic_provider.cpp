// sorvex.infrastructure.llm_providers.anthropic_provider: AnthropicProvider, Claude models through the
// asynchronous Anthropic client's Messages API, answered whole (ainvoke) or streamed in text pieces
// (astream). Loading the module registers "anthropic"; the client library is imported only when a
// provider is constructed.
#include <utility>
#include <vector>

#include "runtime/async_gen.hpp"
#include "runtime/async_with.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

namespace {
using sorvex::rt::truthy;

constexpr const char* kProviderDoc =
    "LLM adapter for Anthropic's Messages API (Claude models).\n"
    "SRP: wraps anthropic.AsyncAnthropic into BaseLLMProvider.\n"
    "Pattern: Adapter.";


py::handle generation_error() { return SORVEX_CACHED_ATTR("sorvex.shared.errors", "GenerationError"); }

void init(py::object self, py::object model, py::object api_key, py::object max_tokens, py::kwargs kwargs) {
  py::module_ anthropic = rt::import_or_explain("anthropic", "Install 'anthropic' to use AnthropicProvider.");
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

rt::Task<py::object> ainvoke(py::object self, py::object messages, py::dict options) {
  return rt::ok_or_err([=] { return send(self, messages, options, SORVEX_STR("create")); }, answer_text,
                       generation_error());
}

// Nothing is sent until the first piece is asked for. The stream context is entered and left with the
// interpreter's `async with` rules (iterate_within); failures become GenerationError after the pieces
// already delivered, while closing the iterator or cancelling its task leaves the context with that
// signal and lets it go on unchanged.
rt::AsyncGen astream(py::object self, py::object messages, py::dict options) {
  py::object failure;
  py::object manager;
  try {
    manager = send(self, messages, options, SORVEX_STR("stream"));  // a context, not awaited
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure) rt::raise_as(failure, generation_error());
  rt::GenDelegate stream(rt::iterate_within(std::move(manager), py::reinterpret_borrow<py::object>(SORVEX_STR("text_stream"))));
  py::object thrown;  // what the consumer raised at our yield: passed on into the stream context
  while (true) {
    py::object piece;
    try {
      if (thrown) {
        piece = co_await stream.throw_in(std::exchange(thrown, py::object()));
      } else {
        piece = co_await stream.next();
      }
    } catch (...) {
      failure = rt::exception_from_current();
    }
    if (failure) rt::raise_as(failure, generation_error());
    if (!piece) break;
    try {
      co_yield std::move(piece);
    } catch (...) {
      thrown = rt::exception_from_current();
    }
  }
}

}  // namespace

SORVEX_MODULE(infrastructure_llm_providers_anthropic_provider, m) {
  py::object base = py::module_::import("sorvex.domain.interfaces.llm").attr("BaseLLMProvider");
  py::dict ns;
  ns["DEFAULT_MODEL"] = py::str("claude-sonnet-4-6");
  ns["__init__"] = rt::method("__init__", init, py::arg("model") = py::str(""), py::arg("api_key") = py::str(""),
                              py::arg("max_tokens") = py::int_(4096));
  ns["ainvoke"] = rt::method(
      "ainvoke",
      [](py::object self, py::object messages, py::kwargs kwargs) {
        return rt::to_coroutine(ainvoke(std::move(self), std::move(messages), std::move(kwargs)),
                                "AnthropicProvider.ainvoke");
      },
      py::arg("messages"));
  ns["astream"] = rt::method(
      "astream",
      [](py::object self, py::object messages, py::kwargs kwargs) {
        return rt::to_async_iterator(astream(std::move(self), std::move(messages), std::move(kwargs)),
                                     "AnthropicProvider.astream");
      },
      py::arg("messages"));
  ns["_split_messages"] = rt::method("_split_messages", split_messages, py::arg("messages"));
  py::object cls = rt::define_class(m, "AnthropicProvider", kProviderDoc, ns, py::make_tuple(base));
  py::module_::import("sorvex.shared.registry").attr("AdapterRegistry").attr("llm")().attr("register")("anthropic", cls);
}
