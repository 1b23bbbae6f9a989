// sorvex.infrastructure.llm_providers.openai_compatible: OpenAICompatibleProvider, the base of every
// vendor that serves the OpenAI chat-completions wire format at its own endpoint. A vendor preset is a
// subclass that sets DEFAULT_MODEL and BASE_URL (and API_KEY_ENV, the variable holding its key);
// requests and streaming are OpenAIProvider's. OPENAI_API_KEY, and OpenAI's other credentials and headers, are
// never sent to another vendor's host (the key here, the rest where OpenAIProvider builds the client).
#include <string>

#include "sorvex/infrastructure/adapter.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kCompatibleDoc =
    "Base for any vendor exposing the OpenAI chat-completions wire format.\n"
    "SRP: hosts BASE_URL + DEFAULT_MODEL class constants. Does NOT duplicate OpenAI logic.\n"
    "Pattern: Adapter (thin extension of OpenAIProvider).\n"
    "\n"
    "To add a new compatible vendor: subclass, set DEFAULT_MODEL and BASE_URL. Done.";

using sorvex::rt::given;

// The key sent to a server on this machine when none is given: such servers accept any key.
constexpr const char* kLocalKey = "local";

// Whether `endpoint` addresses this machine: host "localhost", or an address in 127.0.0.0/8 or ::1. No
// endpoint (None or empty) is the client's default one: OPENAI_BASE_URL, else OpenAI's own host.
bool is_loopback(const py::object& endpoint) {
  py::object address = given(endpoint) ? endpoint
                                        : rt::call_method(SORVEX_CACHED_ATTR("os", "environ"), SORVEX_STR("get"),
                                                          {SORVEX_STR("OPENAI_BASE_URL"), py::str("").ptr()});
  if (!given(address)) return false;
  py::object host = SORVEX_CACHED_ATTR("urllib.parse", "urlsplit")(py::str(address)).attr("hostname");
  if (!given(host)) return false;
  if (rt::equal(host, SORVEX_STR("localhost"))) return true;  // urlsplit gives the host in lower case
  PyObject* ip = PyObject_CallOneArg(SORVEX_CACHED_ATTR("ipaddress", "ip_address").ptr(), host.ptr());
  if (ip == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();  // a host name, not an address
    return false;
  }
  return rt::truthy(py::reinterpret_steal<py::object>(ip).attr("is_loopback"));
}

// The key sent to `endpoint`: the given one; else, for a class whose API_KEY_ENV names a variable, that
// variable's value; else, for a server on this machine, a placeholder. The client is never left to find a
// key itself, because it would read OPENAI_API_KEY and send OpenAI's key to another vendor's host; anything
// else is a configuration error naming the key to pass.
py::object resolve_key(const py::object& self, const py::object& api_key, const py::object& endpoint) {
  if (given(api_key)) return api_key;
  std::string name = py::str(py::type::handle_of(self).attr("__name__"));
  py::object variable = self.attr("API_KEY_ENV");
  if (given(variable)) {
    if (!PyUnicode_Check(variable.ptr())) throw py::type_error("API_KEY_ENV must be a str");
    py::object value =
        rt::call_method(SORVEX_CACHED_ATTR("os", "environ"), SORVEX_STR("get"), {variable, py::str("")});
    if (given(value)) return value;
    std::string var = py::str(variable);
    rt::throw_exception(rt::error_class("ConfigError")(name + " needs an API key: pass api_key or set " + var + "."));
  }
  if (is_loopback(endpoint)) return py::str(kLocalKey);
  rt::throw_exception(rt::error_class("ConfigError")(
      name + " needs an API key: pass api_key, or name the environment variable that holds it in " + name +
      ".API_KEY_ENV."));
}

// The argument when given, else the class constant as the instance sees it (a preset's own value).
// Both constants read through the instance; an empty BASE_URL leaves the endpoint to the client.
void init(py::object self, py::object model, py::object api_key, py::object base_url, py::kwargs kwargs) {
  // A missing client library is reported before a missing key.
  kit::client_library(kit::adapters::OpenAIProvider);
  py::dict call;
  call["model"] = given(model) ? model : py::object(self.attr("DEFAULT_MODEL"));
  if (given(base_url)) {
    call["base_url"] = base_url;
  } else {
    py::object fallback = self.attr("BASE_URL");
    call["base_url"] = given(fallback) ? fallback : py::none();
  }
  call["api_key"] = resolve_key(self, api_key, call["base_url"]);
  // The further keywords cannot repeat the three above: those bind to this constructor's parameters.
  if (PyDict_Update(call.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
  // super(OpenAICompatibleProvider, self).__init__(**call)
  py::handle cls = SORVEX_CACHED_ATTR("sorvex.infrastructure.llm_providers.openai_compatible", "OpenAICompatibleProvider");
  py::object parent_init = rt::builtin("super")(cls, self).attr("__init__");
  PyObject* r = PyObject_Call(parent_init.ptr(), py::tuple().ptr(), call.ptr());
  if (r == nullptr) throw py::error_already_set();
  Py_DECREF(r);
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_llm_providers_openai_compatible, m) {
  kit::Adapter(m, kit::adapters::OpenAICompatibleProvider, kCompatibleDoc)
      .base(py::module_::import(kit::adapters::OpenAIProvider.module).attr("OpenAIProvider"))
      .constant("DEFAULT_MODEL", py::str(""))
      .constant("BASE_URL", py::str(""))
      .constant("API_KEY_ENV", py::str(""))
      .init(init, py::arg("model") = py::str(""), py::arg("api_key") = py::str(""), py::arg("base_url") = py::str(""))
      .define();
}
