// sorvex.infrastructure.llm_providers.openai_compatible: OpenAICompatibleProvider, the base of every
// vendor that serves the OpenAI chat-completions wire format at its own endpoint. A vendor preset is a
// subclass that sets DEFAULT_MODEL and BASE_URL; requests and streaming are OpenAIProvider's.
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

// No key given to a class whose API_KEY_ENV names a variable: the key is that variable's value. The
// client must not be left to find a key itself, because it would read OPENAI_API_KEY and send OpenAI's
// key to another vendor's host; a vendor with neither is a configuration error.
py::object resolve_key(const py::object& self, const py::object& api_key) {
  if (given(api_key)) return api_key;
  py::object variable = self.attr("API_KEY_ENV");
  if (!given(variable)) return api_key;
  if (!PyUnicode_Check(variable.ptr())) throw py::type_error("API_KEY_ENV must be a str");
  py::object value = rt::call_method(SORVEX_CACHED_ATTR("os", "environ"), SORVEX_STR("get"), {variable, py::str("")});
  if (given(value)) return value;
  std::string name = py::str(py::type::handle_of(self).attr("__name__"));
  std::string var = py::str(variable);
  rt::throw_exception(rt::error_class("ConfigError")(name + " needs an API key: pass api_key or set " + var + "."));
}

// The argument when given, else the class constant as the instance sees it (a preset's own value).
// Both constants read through the instance; an empty BASE_URL leaves the endpoint to the client.
void init(py::object self, py::object model, py::object api_key, py::object base_url, py::kwargs kwargs) {
  // A missing client library is reported before a missing key.
  kit::client_library(kit::adapters::OpenAIProvider);
  py::dict call;
  call["model"] = given(model) ? model : py::object(self.attr("DEFAULT_MODEL"));
  call["api_key"] = resolve_key(self, api_key);
  if (given(base_url)) {
    call["base_url"] = base_url;
  } else {
    py::object fallback = self.attr("BASE_URL");
    call["base_url"] = given(fallback) ? fallback : py::none();
  }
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
