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
// library is configured with, through clients made from that configuration, one per event loop: the
// library's shared default client would serve only the loop it first ran on. A loop keeps these clients
// under their settings (the key and endpoint, or the library's configuration), never per provider, so
// providers built alike, per request say, share the loop's channel.
#include <utility>

#include "runtime/fields.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/clients.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;
namespace llm = sorvex::contracts::llm;

namespace {
namespace SORVEX_UNIT {

using sorvex::rt::given;

constexpr const char* kProviderDoc =
    "LLM adapter for Google Gemini.\n"
    "SRP: wraps google.generativeai.GenerativeModel into BaseLLMProvider.\n"
    "Pattern: Adapter.";


// The endpoint the library is configured with (none for its default), so a provider's own client reaches
// the same service as every other user of the library. Read when a client is made, so a later
// `configure` counts.
py::object configured_endpoint() {
  py::object manager = py::getattr(py::module_::import("google.generativeai.client"), "_client_manager", py::none());
  py::object config = manager.is_none() ? py::object(py::none()) : py::getattr(manager, "client_config", py::none());
  if (!PyDict_Check(config.ptr())) return py::none();
  py::object configured = py::reinterpret_borrow<py::dict>(config).attr("get")("client_options");
  return configured.is_none() ? py::object(py::none()) : py::getattr(configured, "api_endpoint", py::none());
}

void init(py::object self, py::object model, py::object api_key, py::kwargs kwargs) {
  py::module_ genai = kit::client_library(kit::adapters::GeminiProvider);
  self.attr("_model_name") = given(model) ? model : py::object(self.attr("DEFAULT_MODEL"));
  // Only the client options hold the key; it is never the library's process-wide one.
  self.attr("_client_options") =
      given(api_key) ? py::module_::import("google.api_core.client_options").attr("ClientOptions")(py::arg("api_key") = api_key)
                     : py::object(py::none());
  // What the loops keep its clients under, with the endpoint: the key's digest, so the loop's table of clients
  // shows no key.
  self.attr("_key_digest") =
      given(api_key) && PyUnicode_Check(api_key.ptr())
          ? py::object(SORVEX_CACHED_ATTR("hashlib", "sha256")(api_key.attr("encode")()).attr("digest")())
          : api_key;
  self.attr("_genai") = genai;
  self.attr("_kwargs") = kwargs;
}

// (system text, history): the "system" contents joined by line feeds; "user" and "assistant" turns as
// {"role": "user" | "model", "parts": [content]}; any other role dropped. No role counts as "user", no
// content as "".
py::object to_gemini_messages(py::object self, py::object messages) {
  (void)self;
  py::list system;
  py::list history;
  rt::for_each(messages, [&](const py::object& message) {
    py::object role = rt::get_or(message, SORVEX_STR("role"), SORVEX_STR("user"));
    py::object content = rt::get_or(message, SORVEX_STR("content"), py::str(""));
    if (rt::equal(role, SORVEX_STR("system"))) {
      system.append(content);
      return;
    }
    const char* gemini_role = rt::equal(role, SORVEX_STR("user"))        ? "user"
                              : rt::equal(role, SORVEX_STR("assistant")) ? "model"
                                                                         : nullptr;
    if (gemini_role == nullptr) return;
    py::dict turn;
    turn["role"] = py::str(gemini_role);
    py::list parts;
    parts.append(content);
    turn["parts"] = parts;
    history.append(turn);
  });
  return py::make_tuple(py::str("\n").attr("join")(system), history);
}

// What the running loops keep the clients made from the library's configuration under: one key for every
// provider without a key of its own, replaced when a `configure` replaces the configuration, so a client made
// from the configuration before is not used again. Process-wide, in this module's `_library_key`:
// (configuration, key).
py::object library_key(const py::object& config) {
  py::module_ module = py::module_::import("sorvex.infrastructure.llm_providers.gemini");
  py::object kept = py::getattr(module, "_library_key", py::none());
  if (PyTuple_Check(kept.ptr()) && PyTuple_GET_SIZE(kept.ptr()) == 2 &&
      PyTuple_GET_ITEM(kept.ptr(), 0) == config.ptr()) {
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kept.ptr(), 1));
  }
  py::object key = py::make_tuple(py::str("gemini: the library's configuration"), rt::builtin("object")());
  module.attr("_library_key") = py::make_tuple(config, key);
  return key;
}

// Without a key: a client made as the library makes its default one, from its configuration (key,
// credentials, transport, endpoint, default metadata), for the running loop, kept under library_key. None
// when the library has no client manager: the model then takes the library's default client.
py::object library_client() {
  py::object manager = py::getattr(py::module_::import("google.generativeai.client"), "_client_manager", py::none());
  if (manager.is_none()) return py::object();
  py::object key = library_key(manager.attr("client_config"));
  return kit::loop_client(key, [&] {
    py::object client = manager.attr("make_client")("generative_async");
    // An unconfigured library configures itself: the configuration it made is the one the client has.
    py::module_::import("sorvex.infrastructure.llm_providers.gemini").attr("_library_key") =
        py::make_tuple(manager.attr("client_config"), key);
    return client;
  });
}

// This provider's client for the running loop, made on first use in it and kept under its settings (the key
// and the endpoint the library is configured with), so providers built alike share the loop's client.
py::object own_client(const py::object& self) {
  py::object options = self.attr("_client_options");
  if (options.is_none()) return library_client();
  py::object api_key = options.attr("api_key");
  py::object endpoint = configured_endpoint();
  py::tuple key =
      py::make_tuple(py::str("gemini: GenerativeServiceAsyncClient"), SORVEX_ATTR(self, "_key_digest"), endpoint);
  return kit::loop_client(key, [&] {
    py::object client_type = py::module_::import("google.ai.generativelanguage").attr("GenerativeServiceAsyncClient");
    py::object options_type = py::module_::import("google.api_core.client_options").attr("ClientOptions");
    return client_type(py::arg("client_options") = options_type(py::arg("api_endpoint") = endpoint,
                                                               py::arg("api_key") = api_key));
  });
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
    // A copy: a key's __eq__ runs Python code, which must not see the map it reads change under it.
    PyObject* copy = PyDict_Copy(source.ptr());
    if (copy == nullptr) throw py::error_already_set();
    py::dict snapshot = py::reinterpret_steal<py::dict>(copy);
    while (PyDict_Next(snapshot.ptr(), &pos, &key, &value)) {
      if (stream && rt::equal(key, SORVEX_STR("stream"))) {
        rt::raise_duplicate_keyword(rt::function_str(send), "stream");
      }
      if (PyDict_SetItem(call.ptr(), key, value) < 0) throw py::error_already_set();
    }
  }
  PyObject* r = PyObject_Call(send.ptr(), py::make_tuple(message).ptr(), call.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object reply_text(const py::object& response) { return SORVEX_ATTR(response, "text"); }

// The text of one streamed chunk; an empty or missing text yields nothing.
py::object chunk_text(const py::object& chunk) {
  py::object text = SORVEX_ATTR(chunk, "text");
  return given(text) ? text : py::object();
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_llm_providers_gemini, m) {
  m.attr("_library_key") = py::none();  // see library_key
  kit::Adapter adapter(m, kit::adapters::GeminiProvider, kProviderDoc);
  adapter.refuse_pickling()
      .constant("DEFAULT_MODEL", py::str("gemini-1.5-pro"))
      .init(init, py::arg("model") = py::str(""), py::arg("api_key") = py::str(""))
      .value<llm::ainvoke>([](py::object self, py::object messages,
                              py::dict options) { return start_send(self, messages, options, false); },
                           reply_text)
      .stream<llm::astream>(
          [](py::object self, py::object messages, py::dict options) {
            return kit::awaited_items(start_send(self, messages, options, true));
          },
          chunk_text)
      .method("_to_gemini_messages", to_gemini_messages, py::arg("messages"))
      .define();
}
