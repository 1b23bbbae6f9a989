/*
 * Keeps a lazily built model and its worker in attributes of the Python instance. init fills them
 * through start_worker; later, a job handed to on_worker calls load, which fills the model field.
 * Both steps need the same Spec field.
 */
#include "sorvex/infrastructure/local_model.hpp"

#include "runtime/errors.hpp"
#include "runtime/fields.hpp"

namespace rt = sorvex::rt;

namespace sorvex::local_model {

void init(const py::object& self, const Spec& spec, py::object model_name, py::object device) {
  self.attr("_model_name") = std::move(model_name);
  self.attr("_device") = std::move(device);
  start_worker(self, spec);
}

void start_worker(const py::object& self, const Spec& spec) {
  self.attr(spec.field) = py::none();
  self.attr("_executor") = SORVEX_CACHED_ATTR("concurrent.futures", "ThreadPoolExecutor")(py::arg("max_workers") = 1);
}

py::object load(const py::object& self, const Spec& spec) {
  py::object loaded = self.attr(spec.field);
  // Compared with None, not tested for truth, so a loaded object that counts as false is not
  // rebuilt.
  if (!loaded.is_none()) return loaded;
  py::object entry = rt::import_or_explain(spec.module, spec.install_message).attr(spec.entry);
  loaded = spec.build(self, entry);
  self.attr(spec.field) = loaded;
  return loaded;
}

rt::PyAwait on_worker(const py::object& self, py::handle fn, py::args args) {
  return rt::run_in_executor(SORVEX_ATTR(self, "_executor"), fn, std::move(args));
}

py::object build_with_device(const py::object& self, const py::object& entry) {
  // The entry point must accept device as a keyword.
  return entry(SORVEX_ATTR(self, "_model_name"), py::arg("device") = SORVEX_ATTR(self, "_device"));
}

}  // namespace sorvex::local_model
