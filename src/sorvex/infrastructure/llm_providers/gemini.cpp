// sorvex.infrastructure.llm_providers.gemini: GeminiProvider, Google's Gemini models through the Google
// Generative AI client library. The chat message list becomes a chat: system texts the model's system
// instruction, user and assistant turns the history, the last turn the message sent. Loading the module
// registers "gemini"; the client library is imported when a provider is constructed.
//
// The library keeps one API key for the whole process (`configure`), so a second provider built with
// another key would silently send the first one's requests with the wrong key. A provider built with a
// key therefore talks through its own generative-service client holding that key (one per event loop,
// since the client's gRPC channel belongs to the loop it was made on), attached to each model it builds,
// and leaves the library's process-wide setting alone. A provider built without a key uses whatever the
// library is configured with.
#include <utility>

#include "runtime/async_gen.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

namespace {

using sorvex::rt::given;

constexpr const char* kProviderDoc =
    "LLM adapter for Google Gemini.\n"
    "SRP: wraps google.generativeai.GenerativeModel into BaseLLMProvider.\n"
    "Pattern: Adapter.";

py::handle generation_error() { return SORVEX_CACHED_ATTR("sorvex.shared.errors", "GenerationError"); }

// The client options of this provider's own clients: its key, and the endpoint the library is configured
// with (if any), so the provider reaches the same service as every other user of the library.
py::object client_options_for(const py::module_& genai, const py::object& api_key) {
  py::object options_type = py::module_::import("google.api_core.client_options").attr("ClientOptions");
  py::object endpoint = py::none();
  py::object manager = py::getattr(genai.attr("client"), "_client_manager", py::none());
  py::object config = manager.is_none() ? py::object(py::dict()) : py::getattr(manager, "client_config", py::dict());
  if (PyDict_Check(config.ptr())) {
    py::object configured = py::reinterpret_borrow<py::dict>(config).attr("get")("client_options");
    if (!configured.is_none()) endpoint = py::getattr(configured, "api_endpoint", py::none());
  }
  return options_type(py::arg("api_endpoint") = endpoint, py::arg("api_key") = api_key);
}

void init(py::object self, py::object model, py::object api_key, py::kwargs kwargs) {
  py::module_ genai =
      rt::import_or_explain("google.generativeai", "Install 'google-generativeai' to use GeminiProvider.");
  self.attr("_model_name") = given(model) ? model : py::object(self.attr("DEFAULT_MODEL"));
  self.attr("_client_options") = given(api_key) ? client_options_for(genai, api_key) : py::object(py::none());
  self.attr("_clients") = SORVEX_CACHED_ATTR("weakref", "WeakKeyDictionary")();
  self.attr("_genai") = genai;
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

bool equals(const py::object& value, py::handle text) {
  int r = PyObject_RichCompareBool(value.ptr(), text.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// (system text, history): the "system" contents joined by line feeds; "user" and "assistant" turns as
// {"role": "user" | "model", "parts": [content]}; any other role dropped. No role counts as "user", no
// content as "".
py::object to_gemini_messages(py::object self, py::object messages) {
  (void)self;
  py::list system;
  py::list history;
  PyObject* iterator = PyObject_GetIter(messages.ptr());
  if (iterator == nullptr) throw py::error_already_set();
  auto it = py::reinterpret_steal<py::object>(iterator);
  while (PyObject* next = PyIter_Next(it.ptr())) {
    auto message = py::reinterpret_steal<py::object>(next);
    py::object role = entry(message, SORVEX_STR("role"), SORVEX_STR("user"));
    py::object content = entry(message, SORVEX_STR("content"), py::str(""));
    if (equals(role, SORVEX_STR("system"))) {
      system.append(content);
      continue;
    }
    const char* gemini_role = equals(role, SORVEX_STR("user"))        ? "user"
                              : equals(role, SORVEX_STR("assistant")) ? "model"
                                                                      : nullptr;
    if (gemini_role == nullptr) continue;
    py::dict turn;
    turn["role"] = py::str(gemini_role);
    py::list parts;
    parts.append(content);
    turn["parts"] = parts;
    history.append(turn);
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::make_tuple(py::str("\n").attr("join")(system), history);
}

// This provider's client for the running loop, made on first use in it; none without a key of its own.
py::object own_client(const py::object& self) {
  py::object options = self.attr("_client_options");
  if (options.is_none()) return py::object();
  py::object loop = SORVEX_CACHED_ATTR("asyncio", "get_running_loop")();
  py::object clients = self.attr("_clients");
  py::object client = clients.attr("get")(loop);
  if (client.is_none()) {
    py::object client_type = py::module_::import("google.ai.generativelanguage").attr("GenerativeServiceAsyncClient");
    client = client_type(py::arg("client_options") = options);
    clients[loop] = client;
  }
  return client;
}

// Builds the model and chat of one call and starts chat.send_message_async(message[, stream=True],
// **{**_kwargs, **options}); returns its awaitable. An option named "stream" in a streaming call is
// refused before anything is sent.
py::object start_send(const py::object& self, const py::object& messages, const py::dict& options, bool stream) {
  py::object pair = rt::call_method(self, SORVEX_STR("_to_gemini_messages"), {messages});
  py::object items = py::reinterpret_steal<py::object>(PySequence_Tuple(pair.ptr()));
  if (!items) throw py::error_already_set();
  if (PyTuple_GET_SIZE(items.ptr()) != 2) throw py::value_error("_to_gemini_messages must return (system, history)");
  py::object system = items[py::int_(0)];
  py::object history = items[py::int_(1)];

  py::object model = self.attr("_genai").attr("GenerativeModel")(
      py::arg("model_name") = self.attr("_model_name"),
      py::arg("system_instruction") = rt::truthy(system) ? system : py::object(py::none()));
  py::object client = own_client(self);
  // The model looks for its async client in this attribute and makes the library's default one only
  // when it is empty.
  if (client) model.attr("_async_client") = client;

  Py_ssize_t turns = PyObject_Length(history.ptr());
  if (turns < 0) throw py::error_already_set();
  py::object earlier = history[py::slice(0, turns > 0 ? turns - 1 : 0, 1)];
  py::object message = turns > 0 ? py::object(history[py::int_(turns - 1)][py::str("parts")][py::int_(0)])
                                 : py::object(py::str(""));
  py::object chat = model.attr("start_chat")(py::arg("history") = earlier);
  py::object send = chat.attr("send_message_async");

  py::dict call;
  if (stream) call["stream"] = py::bool_(true);
  py::object defaults = self.attr("_kwargs");
  for (py::handle source : {defaults.ptr(), options.ptr()}) {
    if (!PyDict_Check(source.ptr())) throw py::type_error("request options must be a dict");
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    py::dict snapshot = py::reinterpret_steal<py::dict>(PyDict_Copy(source.ptr()));
    while (PyDict_Next(snapshot.ptr(), &pos, &key, &value)) {
      if (stream && equals(py::reinterpret_borrow<py::object>(key), SORVEX_STR("stream"))) {
        rt::raise_duplicate_keyword(rt::function_str(send), "stream");
      }
      if (PyDict_SetItem(call.ptr(), key, value) < 0) throw py::error_already_set();
    }
  }
  PyObject* r = PyObject_Call(send.ptr(), py::make_tuple(message).ptr(), call.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object reply_text(const py::object& response) { return response.attr(SORVEX_STR("text")); }

rt::Task<py::object> ainvoke(py::object self, py::object messages, py::dict options) {
  return rt::ok_or_err([=] { return start_send(self, messages, options, false); }, reply_text, generation_error());
}

// Pieces as the service sends them; empty ones are skipped. Failures become GenerationError (cause kept)
// after the pieces already delivered; closing or cancelling passes through unchanged.
rt::AsyncGen astream(py::object self, py::object messages, py::dict options) {
  py::object failure;
  py::object it;
  try {
    py::object response = co_await rt::await_py(start_send(self, messages, options, true));
    it = response.attr("__aiter__")();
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
        piece = chunk.attr(SORVEX_STR("text"));
      }
    } catch (...) {
      failure = rt::exception_from_current();
    }
    if (failure) rt::raise_as(failure, generation_error());
    if (ended) break;
    if (given(piece)) co_yield std::move(piece);
  }
}

}  // namespace

SORVEX_MODULE(infrastructure_llm_providers_gemini, m) {
  py::object base = py::module_::import("sorvex.domain.interfaces.llm").attr("BaseLLMProvider");
  py::dict ns;
  ns["DEFAULT_MODEL"] = py::str("gemini-1.5-pro");
  ns["__init__"] = rt::method("__init__", init, py::arg("model") = py::str(""),
                              py::arg("api_key") = py::str(""));
  ns["ainvoke"] = rt::method(
      "ainvoke",
      [](py::object self, py::object messages, py::kwargs kwargs) {
        return rt::to_coroutine(ainvoke(std::move(self), std::move(messages), std::move(kwargs)),
                                "GeminiProvider.ainvoke");
      },
      py::arg("messages"));
  ns["astream"] = rt::method(
      "astream",
      [](py::object self, py::object messages, py::kwargs kwargs) {
        return rt::to_async_iterator(astream(std::move(self), std::move(messages), std::move(kwargs)),
                                     "GeminiProvider.astream");
      },
      py::arg("messages"));
  ns["_to_gemini_messages"] = rt::method("_to_gemini_messages", to_gemini_messages, py::arg("messages"));
  py::object cls = rt::define_class(m, "GeminiProvider", kProviderDoc, ns, py::make_tuple(base));
  py::module_::import("sorvex.shared.registry").attr("AdapterRegistry").attr("llm")().attr("register")("gemini", cls);
}
