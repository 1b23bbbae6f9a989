// sorvex.infrastructure.llm_providers.bedrock: BedrockProvider, Claude models on AWS Bedrock through the
// asynchronous AWS client library. Every request opens a new session and runtime client and closes the
// client before it returns, so no client outlives the event loop it ran on; the request body is JSON text
// written by the interpreter's json module. The provider may hold AWS credentials, so it refuses to be
// pickled. Loading the module registers "bedrock"; the client library is imported at each request.
#include <utility>

#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/clients.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;
namespace llm = sorvex::contracts::llm;

namespace {
namespace SORVEX_UNIT {

using sorvex::rt::given;

constexpr const char* kProviderDoc =
    "LLM adapter for AWS Bedrock (Claude on Bedrock).\n"
    "SRP: wraps aioboto3 Bedrock runtime. Not OpenAI-compatible \u2014 own adapter.\n"
    "Pattern: Adapter.";

py::handle generation_error() { return SORVEX_CACHED_ATTR("sorvex.shared.errors", "GenerationError"); }

// Extra keywords are kept in _kwargs and sent nowhere: the request body has a fixed shape, and callers
// that build providers from a configuration pass api_key, which names no AWS credential.
void init(py::object self, py::object model, py::object region, py::object aws_access_key_id,
          py::object aws_secret_access_key, py::kwargs kwargs) {
  self.attr("_model") = given(model) ? model : py::object(self.attr("DEFAULT_MODEL"));
  self.attr("_region") = region;
  self.attr("_aws_access_key_id") = given(aws_access_key_id) ? aws_access_key_id : py::object(py::none());
  self.attr("_aws_secret_access_key") = given(aws_secret_access_key) ? aws_secret_access_key : py::object(py::none());
  self.attr("_kwargs") = kwargs;
}

// A new aioboto3.Session with only the credentials that are set; with none, the library finds its own.
py::object get_session(py::object self) {
  py::module_ aioboto3 = kit::client_library(kit::adapters::BedrockProvider);
  py::dict options;
  py::object key_id = self.attr("_aws_access_key_id");
  if (given(key_id)) options["aws_access_key_id"] = key_id;
  py::object secret = self.attr("_aws_secret_access_key");
  if (given(secret)) options["aws_secret_access_key"] = secret;
  PyObject* r = PyObject_Call(aioboto3.attr("Session").ptr(), py::tuple().ptr(), options.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The Messages body: the last "system" message's content becomes "system" (left out when empty); every
// other message is copied as {"role", "content"} (a missing entry raises KeyError with its name).
// json.dumps writes it on one line with ", " and ": " and escapes everything outside ASCII.
py::object build_body(py::object self, py::object messages) {
  (void)self;
  py::object system = py::str("");
  py::list conversation;
  rt::for_each(messages, [&](const py::object& message) {
    py::object role = rt::get_or(message, SORVEX_STR("role"), py::none());
    if (rt::equal(role, SORVEX_STR("system"))) {
      system = rt::get_or(message, SORVEX_STR("content"), py::str(""));
      return;
    }
    py::dict copy;
    copy["role"] = message[SORVEX_STR("role")];
    copy["content"] = message[SORVEX_STR("content")];
    conversation.append(copy);
  });
  py::dict body;
  body["anthropic_version"] = py::str("bedrock-2023-05-31");
  body["max_tokens"] = py::int_(4096);
  body["messages"] = conversation;
  if (rt::truthy(system)) body["system"] = system;
  return SORVEX_CACHED_ATTR("json", "dumps")(body);
}

// The guarded body of ainvoke: session, client context, invocation, reply; the client context is left
// with the failure when one happens inside it (its exit awaited outside any catch block).
rt::Task<py::object> invoke(py::object self, py::object messages) {
  rt::Held<> session = rt::call_method(self, SORVEX_STR("_get_session"), {});
  rt::Held<> manager = rt::call_method(session, SORVEX_STR("client"), {py::str("bedrock-runtime"), self.attr("_region")},
                                       SORVEX_KWNAMES("region_name"));
  rt::Held<> manager_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())));
  rt::Held<> exit = manager_type.attr("__aexit__");
  rt::Held<> entering = manager_type.attr("__aenter__")(manager);
  rt::Held<> client = co_await rt::await_py(std::move(entering));
  rt::Held<> failure;
  rt::Held<> text;
  try {
    rt::Held<> body = rt::call_method(self, SORVEX_STR("_build_body"), {messages});
    // Each call is made before its co_await: a braced argument list must not live across a suspension.
    rt::Held<> invocation = rt::call_method(
        client, SORVEX_STR("invoke_model"), {self.attr("_model"), body, py::str("application/json"), py::str("application/json")},
        SORVEX_KWNAMES("modelId", "body", "contentType", "accept"));
    rt::Held<> response = co_await rt::await_py(std::move(invocation));
    rt::Held<> reading = rt::call_method(response[py::str("body")], SORVEX_STR("read"), {});
    rt::Held<> raw = co_await rt::await_py(std::move(reading));
    rt::Held<> reply = SORVEX_CACHED_ATTR("json", "loads")(raw);
    text = reply[py::str("content")][py::int_(0)][py::str("text")];
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure) {
    rt::Held<> kind = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())));
    rt::Held<> traceback = failure.attr("__traceback__");
    rt::Held<> leaving = exit(manager, kind, failure, traceback);
    co_await rt::await_py(std::move(leaving));  // the failure is reported whatever the client's exit says
    rt::throw_exception(failure);
  }
  rt::Held<> leaving = exit(manager, py::none(), py::none(), py::none());
  co_await rt::await_py(std::move(leaving));
  co_return rt::make_ok(text);
}

rt::Task<py::object> ainvoke(py::object self, py::object messages, py::dict options) {
  (void)options;  // accepted and not sent (see init)
  rt::Held<> failure;
  rt::Held<> result;
  try {
    result = co_await invoke(self, messages);
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure) co_return rt::err_from(failure, generation_error());
  co_return result;
}

// The whole answer as one piece, after the complete reply; a failure is raised as GenerationError with
// the Err's text and no cause.
rt::AsyncGen astream(py::object self, py::object messages, py::dict options) {
  rt::Held<> ainvoke_method = self.attr("ainvoke");
  PyObject* call = PyObject_Call(ainvoke_method.ptr(), py::make_tuple(messages).ptr(), options.ptr());
  if (call == nullptr) throw py::error_already_set();
  rt::Held<> result = co_await rt::await_py(py::reinterpret_steal<py::object>(call));
  if (rt::is_ok(result)) {
    co_yield py::object(result.attr("value"));
    co_return;
  }
  rt::throw_exception(generation_error()(py::str(result.attr("error"))));
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_llm_providers_bedrock, m) {
  kit::Adapter adapter(m, kit::adapters::BedrockProvider, kProviderDoc);
  py::object cls =
      adapter.refuse_pickling()
          .constant("DEFAULT_MODEL", py::str("anthropic.claude-3-5-sonnet-20241022-v2:0"))
          .init(init, py::arg("model") = py::str(""), py::arg("region") = py::str("us-east-1"),
                py::arg("aws_access_key_id") = py::str(""), py::arg("aws_secret_access_key") = py::str(""))
          .task<llm::ainvoke>(ainvoke)
          // The one-piece stream raises the Err's own text without a cause, so it is its own generator
          // rather than the kit's relay (which chains what it converts).
          .method(
              "astream",
              [](py::object self, py::object messages, py::kwargs kwargs) {
                return rt::to_async_iterator(astream(std::move(self), std::move(messages), std::move(kwargs)),
                                             "BedrockProvider.astream");
              },
              py::arg("messages"))
          .method("_get_session", get_session)
          .method("_build_body", build_body, py::arg("messages"))
          .define();
  cls.attr("astream").attr("__doc__") = llm::astream.doc;
}
