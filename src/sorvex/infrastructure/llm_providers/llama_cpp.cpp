// sorvex.infrastructure.llm_providers.llama_cpp: LlamaCppProvider, a local GGUF model run in this process
// through llama.cpp's Python binding (`llama_cpp.Llama`). The model is loaded on the first call, on the
// instance's one worker thread, where every completion runs too; the answer comes whole (ainvoke) or as one
// piece (astream). Not registered: applications construct it and hand the instance over.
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
    "LLM adapter for local GGUF models through llama.cpp (llama-cpp-python).\n"
    "The model loads on first use; loading and completion run on a one-worker thread pool.\n"
    "SRP: wraps llama_cpp.Llama into BaseLLMProvider.\n"
    "Pattern: Adapter.";

// The completion limit of every call: fixed, not derived from the context size.
constexpr int kMaxTokens = 2048;

// Llama(model_path=_model_path, n_ctx=_n_ctx, n_gpu_layers=_n_gpu_layers, **_kwargs)
py::object build(const py::object& self, const py::object& llama) {
  py::object path = SORVEX_ATTR(self, "_model_path");
  py::object n_ctx = SORVEX_ATTR(self, "_n_ctx");
  py::object n_gpu_layers = SORVEX_ATTR(self, "_n_gpu_layers");
  return rt::call_with_options(llama, SORVEX_KWNAMES("model_path", "n_ctx", "n_gpu_layers"),
                               {path, n_ctx, n_gpu_layers}, SORVEX_ATTR(self, "_kwargs"), py::dict());
}

const sorvex::local_model::Spec kSpec{"_llm", "llama_cpp", "Llama",
                                      "Install 'llama-cpp-python' to use LlamaCppProvider.", build};

void init(py::object self, py::object model_path, py::object n_ctx, py::object n_gpu_layers, py::kwargs kwargs) {
  self.attr("_model_path") = std::move(model_path);
  self.attr("_n_ctx") = std::move(n_ctx);
  self.attr("_n_gpu_layers") = std::move(n_gpu_layers);
  self.attr("_kwargs") = py::dict(std::move(kwargs));
  sorvex::local_model::start_worker(self, kSpec);
}

// "[ROLE]: content": the role must be text and is upper-cased; the content is written in its textual form.
py::object line(const py::object& role, const py::object& content) {
  if (!PyUnicode_Check(role.ptr())) {
    throw py::type_error(std::string("message role must be text, not ") + Py_TYPE(role.ptr())->tp_name);
  }
  py::str upper(rt::call_method(role, SORVEX_STR("upper"), {}));
  py::str text(content);
  PyObject* written = PyUnicode_FromFormat("[%U]: %U", upper.ptr(), text.ptr());
  if (written == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(written);
}

py::object format_messages(py::object self, py::object messages) {
  (void)self;
  return gen::join_lines(messages, line, "\n[ASSISTANT]:");
}

py::object load(py::object self) { return gen::load(self, kSpec); }

// self._load()(prompt, max_tokens=2048)["choices"][0]["text"], on the worker.
py::object invoke_sync(py::object self, py::object prompt) {
  py::object model = rt::call_method(self, SORVEX_STR("_load"), {});
  py::object completion = rt::call_method(model, SORVEX_STR("__call__"), {prompt, py::int_(kMaxTokens)},
                                          SORVEX_KWNAMES("max_tokens"));
  return completion[SORVEX_STR("choices")][py::int_(0)][SORVEX_STR("text")];
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_llm_providers_llama_cpp, m) {
  kit::Adapter provider(m, kit::adapters::LlamaCppProvider, kDoc);
  provider.init(init, py::arg("model_path"), py::arg("n_ctx") = py::int_(4096), py::arg("n_gpu_layers") = py::int_(0));
  gen::operations(provider, format_messages, invoke_sync, load).define();
}
