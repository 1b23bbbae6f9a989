// sorvex.infrastructure.llm_providers.hf_pipeline: HuggingFacePipelineProvider, a local language model run
// in this process through a transformers "text-generation" pipeline. The pipeline is built on the first
// call, on the instance's one worker thread, where every generation runs too; the answer comes whole
// (ainvoke) or as one piece (astream). Not registered: applications construct it and hand the instance over.
#include <string>
#include <utility>

#include "runtime/errors.hpp"
#include "runtime/fields.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/llm_providers/local_generation.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;
namespace gen = sorvex::local_generation;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kDoc =
    "LLM adapter for local models through a transformers text-generation pipeline.\n"
    "The pipeline loads on first use; loading and generation run on a one-worker thread pool.\n"
    "SRP: wraps transformers.pipeline into BaseLLMProvider.\n"
    "Pattern: Adapter.";

// pipeline("text-generation", model=_model_name, device=_device, **_kwargs); an extra keyword named
// `model` or `device` is refused with the interpreter's own duplicate-keyword error.
py::object build(const py::object& self, const py::object& pipeline) {
  py::object model = SORVEX_ATTR(self, "_model_name");
  py::object device = SORVEX_ATTR(self, "_device");
  py::dict options;
  options[SORVEX_STR("model")] = model;
  options[SORVEX_STR("device")] = device;
  py::dict extra;  // a private copy: reading it runs no code of the caller's
  if (PyDict_Merge(extra.ptr(), SORVEX_ATTR(self, "_kwargs").ptr(), 1) < 0) throw py::error_already_set();
  PyObject *name, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(extra.ptr(), &pos, &name, &value)) {
    if (!PyUnicode_Check(name)) throw py::type_error("keywords must be strings");
    int taken = PyDict_Contains(options.ptr(), name);
    if (taken < 0) throw py::error_already_set();
    if (taken) {
      rt::raise_duplicate_keyword(rt::function_str(pipeline), py::str(name).cast<std::string>());
    }
  }
  if (PyDict_Update(options.ptr(), extra.ptr()) < 0) throw py::error_already_set();
  PyObject* built = PyObject_Call(pipeline.ptr(), py::make_tuple(py::str("text-generation")).ptr(), options.ptr());
  if (built == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(built);
}

const sorvex::local_model::Spec kSpec{"_pipeline", "transformers", "pipeline",
                                      "Install 'transformers' and 'torch' to use HuggingFacePipelineProvider.",
                                      build};

void init(py::object self, py::object model_name, py::object device, py::object max_new_tokens, py::kwargs kwargs) {
  sorvex::local_model::init(self, kSpec, std::move(model_name), std::move(device));
  self.attr("_max_new_tokens") = std::move(max_new_tokens);
  self.attr("_kwargs") = py::dict(std::move(kwargs));
}

// "role: content": both written in their textual form, the role unchanged.
py::object line(const py::object& role, const py::object& content) {
  py::str who(role);
  py::str text(content);
  PyObject* written = PyUnicode_FromFormat("%U: %U", who.ptr(), text.ptr());
  if (written == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(written);
}

py::object format_messages(py::object self, py::object messages) {
  (void)self;
  return gen::join_lines(messages, line, "\nassistant:");
}

// The pipeline factory imports without torch and fails only later, on the model, with an error that does
// not say what is missing: torch is looked up first, so its absence gets the install message too.
py::object load(py::object self) {
  if (SORVEX_ATTR(self, "_pipeline").is_none()) rt::import_or_explain("torch", kSpec.install_message);
  return gen::load(self, kSpec);
}

// self._load()(prompt, max_new_tokens=_max_new_tokens, return_full_text=False)[0]["generated_text"], on
// the worker.
py::object invoke_sync(py::object self, py::object prompt) {
  py::object pipeline = rt::call_method(self, SORVEX_STR("_load"), {});
  py::object limit = SORVEX_ATTR(self, "_max_new_tokens");
  py::object outputs = rt::call_method(pipeline, SORVEX_STR("__call__"), {prompt, limit, py::bool_(false)},
                                       SORVEX_KWNAMES("max_new_tokens", "return_full_text"));
  return outputs[py::int_(0)][SORVEX_STR("generated_text")];
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_llm_providers_hf_pipeline, m) {
  kit::Adapter provider(m, kit::adapters::HuggingFacePipelineProvider, kDoc);
  provider.init(init, py::arg("model_name"), py::arg("device") = py::str("cpu"),
                py::arg("max_new_tokens") = py::int_(512));
  gen::operations(provider, format_messages, invoke_sync, load).define();
}
