// sorvex.infrastructure.llm_providers.openai_compatible: OpenAICompatibleProvider, the base of every
// vendor that serves the OpenAI chat-completions wire format at its own endpoint. A vendor preset is a
// subclass that sets DEFAULT_MODEL and BASE_URL; requests and streaming are OpenAIProvider's.
#include "sorvex/infrastructure/adapter.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;

namespace {

constexpr const char* kCompatibleDoc =
    "Base for any vendor exposing the OpenAI chat-completions wire format.\n"
    "SRP: hosts BASE_URL + DEFAULT_MODEL class constants. Does NOT duplicate OpenAI logic.\n"
    "Pattern: Adapter (thin extension of OpenAIProvider).\n"
    "\n"
    "To add a new compatible vendor: subclass, set DEFAULT_MODEL and BASE_URL. Done.";

using sorvex::rt::given;

// The argument when given, else the class constant as the instance sees it (a preset's own value).
// Both constants read through the instance; an empty BASE_URL leaves the endpoint to the client.
void init(py::object self, py::object model, py::object api_key, py::object base_url, py::kwargs kwargs) {
  py::dict call;
  call["model"] = given(model) ? model : py::object(self.attr("DEFAULT_MODEL"));
  call["api_key"] = api_key;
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

}  // namespace

SORVEX_MODULE(infrastructure_llm_providers_openai_compatible, m) {
  kit::Adapter(m, kit::adapters::OpenAICompatibleProvider, kCompatibleDoc)
      .base(py::module_::import(kit::adapters::OpenAIProvider.module).attr("OpenAIProvider"))
      .constant("DEFAULT_MODEL", py::str(""))
      .constant("BASE_URL", py::str(""))
      .init(init, py::arg("model") = py::str(""), py::arg("api_key") = py::str(""), py::arg("base_url") = py::str(""))
      .define();
}
