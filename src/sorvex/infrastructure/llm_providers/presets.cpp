// The two preset definers of presets.hpp.
#include "sorvex/infrastructure/llm_providers/presets.hpp"

#include "runtime/errors.hpp"
#include "runtime/records.hpp"

namespace sorvex::providers {
namespace rt = sorvex::rt;

namespace {

py::object compatible_base() {
  return py::module_::import("sorvex.infrastructure.llm_providers.openai_compatible").attr("OpenAICompatibleProvider");
}

void register_llm(const char* key, const py::object& cls) {
  py::module_::import("sorvex.shared.registry").attr("AdapterRegistry").attr("llm")().attr("register")(key, cls);
}

}  // namespace

py::object define_hosted_preset(py::module_& m, const HostedPreset& preset) {
  py::dict ns;
  ns["DEFAULT_MODEL"] = py::str(preset.default_model);
  ns["BASE_URL"] = py::str(preset.base_url);
  ns["API_KEY_ENV"] = py::str(preset.api_key_env);
  py::object cls = rt::define_class(m, preset.class_name, preset.doc, ns, py::make_tuple(compatible_base()));
  register_llm(preset.key, cls);
  return cls;
}

py::object define_local_preset(py::module_& m, const LocalPreset& preset) {
  const char* placeholder = preset.key;
  py::dict ns;
  ns["DEFAULT_MODEL"] = py::str(preset.default_model);
  ns["BASE_URL"] = py::str(preset.base_url);
  // OpenAICompatibleProvider.__init__(self, model=model, api_key=key, base_url=base_url, **kwargs)
  ns["__init__"] = rt::method(
      "__init__",
      [placeholder](py::object self, py::object model, py::object base_url, py::object api_key, py::kwargs kwargs) {
        py::dict call;
        call["model"] = model;
        call["api_key"] = rt::given(api_key) ? api_key : py::object(py::str(placeholder));
        call["base_url"] = base_url;
        // The further keywords cannot repeat these three: they bind to this constructor's parameters.
        if (PyDict_Update(call.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
        py::object init = compatible_base().attr("__init__");
        PyObject* r = PyObject_Call(init.ptr(), py::make_tuple(self).ptr(), call.ptr());
        if (r == nullptr) throw py::error_already_set();
        Py_DECREF(r);
      },
      py::arg("model") = py::str(""), py::arg("base_url") = py::str(""), py::kw_only(),
      py::arg("api_key") = py::str(""));
  py::object cls = rt::define_class(m, preset.class_name, preset.doc, ns, py::make_tuple(compatible_base()));
  register_llm(preset.key, cls);
  return cls;
}

}  // namespace sorvex::providers
