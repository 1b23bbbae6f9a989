// The two preset definers of presets.hpp.
#include "sorvex/infrastructure/llm_providers/presets.hpp"

namespace sorvex::providers {
namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {

// Importing on each call loads the base's module first when needed, so preset modules can load in
// any order.
py::object compatible_base() {
  return py::module_::import(kit::adapters::OpenAICompatibleProvider.module).attr("OpenAICompatibleProvider");
}

}  // namespace SORVEX_UNIT
}  // namespace

// No constructor is set here: the inherited one reads these three constants through the instance.
py::object define_hosted_preset(py::module_& m, const kit::Entry& entry, const HostedPreset& preset) {
  return kit::Adapter(m, entry, preset.doc)
      .base(SORVEX_UNIT::compatible_base())
      .constant("DEFAULT_MODEL", py::str(preset.default_model))
      .constant("BASE_URL", py::str(preset.base_url))
      .constant("API_KEY_ENV", py::str(preset.api_key_env))
      .define();
}

py::object define_local_preset(py::module_& m, const kit::Entry& entry, const LocalPreset& preset) {
  // The constructor outlives this call, so it captures the pointer by value; the text must live as
  // long as the class.
  const char* placeholder = entry.key;
  // OpenAICompatibleProvider.__init__(self, model=model, api_key=key, base_url=base_url, **kwargs)
  auto init = [placeholder](py::object self, py::object model, py::object base_url, py::object api_key,
                            py::kwargs kwargs) {
    py::dict call;
    call["model"] = model;
    // An Ollama provider built without a key passes "ollama", so resolve_key returns at its first
    // test and the endpoint need not be loopback.
    call["api_key"] = rt::given(api_key) ? api_key : py::object(py::str(placeholder));
    // Empty texts pass through; the base constructor replaces them with BASE_URL and
    // DEFAULT_MODEL.
    call["base_url"] = base_url;
    // The further keywords cannot repeat these three: they bind to this constructor's parameters.
    if (PyDict_Update(call.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
    // Taken from the base class, not from self, where the lookup would find this constructor again
    // and recurse.
    py::object base_init = SORVEX_UNIT::compatible_base().attr("__init__");
    PyObject* r = PyObject_Call(base_init.ptr(), py::make_tuple(self).ptr(), call.ptr());
    if (r == nullptr) throw py::error_already_set();
    Py_DECREF(r);
  };
  // The second positional argument is base_url here but api_key in the base, hence the
  // keyword-only key.
  return kit::Adapter(m, entry, preset.doc)
      .base(SORVEX_UNIT::compatible_base())
      .constant("DEFAULT_MODEL", py::str(preset.default_model))
      .constant("BASE_URL", py::str(preset.base_url))
      .init(init, py::arg("model") = py::str(""), py::arg("base_url") = py::str(""), py::kw_only(),
            py::arg("api_key") = py::str(""))
      .define();
}

}  // namespace sorvex::providers
