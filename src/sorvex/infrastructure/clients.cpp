// The client helpers of clients.hpp.
#include "sorvex/infrastructure/clients.hpp"

#include <span>
#include <stdexcept>
#include <string>

#include "runtime/fields.hpp"

namespace sorvex::kit {
namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {

// type(**args)
py::object call_with(const py::object& type, const py::dict& args) {
  PyObject* made = PyObject_Call(type.ptr(), py::tuple().ptr(), args.ptr());
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

// A new dict with the items of `d`.
py::dict copy_of(const py::dict& d) {
  PyObject* copied = PyDict_Copy(d.ptr());
  if (copied == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(copied);
}

// The HTTP library an httpx-style client class is built on: the root package of the first class named
// AsyncClient in its method resolution order ("httpx2" for openai's DefaultAsyncHttpxClient).
std::string http_library_of(const py::object& client_class) {
  for (py::handle base : py::reinterpret_borrow<py::tuple>(client_class.attr("__mro__"))) {
    if (py::str(base.attr("__name__")).cast<std::string>() != "AsyncClient") continue;
    std::string module = py::str(base.attr("__module__"));
    return module.substr(0, module.find('.'));
  }
  throw py::type_error(std::string(py::str(client_class.attr("__qualname__"))) + " is not an httpx-style AsyncClient");
}

// library.DefaultAsyncHttpxClient(verify=<the shared TLS context>): the library's own defaults (timeout,
// connection limits, redirects) with the process's TLS context.
py::object default_http_client(const py::module_& library) {
  py::object client_class = library.attr("DefaultAsyncHttpxClient");
  py::object context = tls_context(http_library_of(client_class).c_str());
  return client_class(py::arg("verify") = context);
}

// What the client constructors of openai and anthropic read from the environment and copy() does not hand to
// the copy, named by the client's attribute that holds the outcome. copy() makes its client by calling the
// constructor, which reads these again (a setting copy() passes as None, headers it always merges in), so a
// copy made after the environment changed would send something else: each loop's client takes the
// constructor's client's own value of each instead, which is what a copy holds while the environment is as
// it was at construction.
//
// openai (AsyncOpenAI, AsyncAzureOpenAI): OPENAI_ORG_ID, OPENAI_PROJECT_ID, OPENAI_ADMIN_KEY and
// OPENAI_WEBHOOK_SECRET when the client has none, and always OPENAI_CUSTOM_HEADERS, whose headers go under
// the inherited ones (an Authorization among them replaces the key; the client remembers its value in
// _ambient_authorizations). copy() passes the key, endpoint, API version, Azure credential, timeout and
// retries itself.
constexpr const char* kOpenAIReadAgain[] = {"organization",    "project",
                                            "admin_api_key",   "webhook_secret",
                                            "_custom_headers", "_ambient_authorizations"};

// anthropic: ANTHROPIC_WEBHOOK_SIGNING_KEY when the client has none, always ANTHROPIC_CUSTOM_HEADERS (under the
// inherited headers) and, for a client with no credential, the whole credential search (ANTHROPIC_API_KEY,
// ANTHROPIC_AUTH_TOKEN, ANTHROPIC_PROFILE, the workload identity variables, the profile on disk), whose outcome
// is the key, the token, the credentials with their token cache and auth, and the headers they add. copy()
// passes the endpoint, timeout, retries, OpenTelemetry options and a credential the client has.
constexpr const char* kAnthropicReadAgain[] = {"webhook_key", "_custom_headers", "api_key",      "auth_token",
                                               "credentials", "_token_cache",    "_custom_auth", "_credential_headers"};

std::span<const char* const> read_again(const py::module_& library) {
  std::string name = py::str(library.attr("__name__"));
  if (name == "openai") return kOpenAIReadAgain;
  if (name == "anthropic") return kAnthropicReadAgain;
  throw std::logic_error("keep_copied_client serves openai and anthropic, not " + name);
}

}  // namespace SORVEX_UNIT
}  // namespace

py::object tls_context(const char* http) {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> contexts;
  py::dict made = contexts.call_once_and_store_result([] { return py::object(py::dict()); }).get_stored();
  py::str name(http);
  PyObject* found = PyDict_GetItemWithError(made.ptr(), name.ptr());
  if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object context = py::module_::import(http).attr("create_ssl_context")();
  // Two threads may make one at once: the first stored is the one every client gets.
  PyObject* stored = PyDict_SetDefault(made.ptr(), name.ptr(), context.ptr());
  if (stored == nullptr) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(stored);
}

void keep_client(const py::object& self, const py::object& client, const py::object& make, const py::object& close) {
  self.attr("_client") = client;
  self.attr("_make_client") = make;
  self.attr("_close_client") = close;
}

void keep_copied_client(const py::object& self, const py::module_& library, const py::object& client_type,
                        py::dict args) {
  std::span<const char* const> read_again = SORVEX_UNIT::read_again(library);
  args["http_client"] = SORVEX_UNIT::default_http_client(library);
  py::object client = SORVEX_UNIT::call_with(client_type, args);
  keep_client(self, client, py::cpp_function([library, read_again](py::object constructed) {
                py::object copied =
                    constructed.attr("copy")(py::arg("http_client") = SORVEX_UNIT::default_http_client(library));
                for (const char* name : read_again) copied.attr(name) = constructed.attr(name);
                return copied;
              }),
              // A copy shares the constructor's credential provider, which closing the client would close for
              // every loop: the loop closes only the HTTP client made for it.
              py::cpp_function([](py::object copied) { return SORVEX_ATTR(copied, "_client").attr("aclose")(); }));
}

void keep_cohere_client(const py::object& self, const py::object& client_type, const py::object& api_key) {
  py::handle environ = SORVEX_CACHED_ATTR("os", "environ");
  py::object key = api_key;
  if (!rt::given(key)) {
    py::object fallback = rt::call_method(environ, SORVEX_STR("get"), {py::str("COHERE_API_KEY")});
    key = rt::call_method(environ, SORVEX_STR("get"), {py::str("CO_API_KEY"), fallback});
  }
  py::dict args;
  args["api_key"] = key;
  args["timeout"] = py::int_(300);  // the library's default, which it applies only to an HTTP client of its own
  py::dict http_args;
  http_args["timeout"] = py::int_(300);
  http_args["follow_redirects"] = py::bool_(true);
  auto make = [client_type, args, http_args] {
    py::dict call_args = SORVEX_UNIT::copy_of(args);
    py::dict http = SORVEX_UNIT::copy_of(http_args);
    http["verify"] = tls_context("httpx");
    call_args["httpx_client"] = SORVEX_UNIT::call_with(py::module_::import("httpx").attr("AsyncClient"), http);
    return SORVEX_UNIT::call_with(client_type, call_args);
  };
  keep_client(self, make(), py::cpp_function([make](py::object) { return make(); }));
}

py::dict key_argument(const py::object& api_key) {
  py::dict args;
  args["api_key"] = rt::given(api_key) ? api_key : py::object(py::none());
  return args;
}

py::object client_for(const py::object& self) {
  py::object make = SORVEX_ATTR(self, "_make_client");
  if (py::object client = kit::loop_lookup(make)) return client;
  return kit::keep_for_loop(make, make(SORVEX_ATTR(self, "_client")), SORVEX_ATTR(self, "_close_client"));
}

void refuse_pickling(py::dict ns) {
  // A shallow copy stays what the interpreter's default makes: a new instance sharing every attribute.
  ns["__copy__"] = rt::method("__copy__", [](py::object self) {
    py::object copied = rt::builtin("object").attr("__new__")(py::type::handle_of(self));
    py::object target = copied.attr("__dict__");
    if (!PyDict_Check(target.ptr())) throw py::type_error("__dict__ must be a dict");
    if (PyDict_Update(target.ptr(), self.attr("__dict__").ptr()) < 0) throw py::error_already_set();
    return copied;
  });
  ns["__reduce_ex__"] = rt::method(
      "__reduce_ex__",
      [](py::object self, py::object protocol) -> py::object {
        (void)protocol;
        std::string name = py::str(py::type::handle_of(self).attr("__name__"));
        throw py::type_error("cannot pickle '" + name + "' object: it holds credentials");
      },
      py::arg("protocol"));
}

Adapter& Adapter::refuse_pickling() {
  kit::refuse_pickling(ns_);
  return *this;
}

}  // namespace sorvex::kit
