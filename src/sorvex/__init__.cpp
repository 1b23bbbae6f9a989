// The extension module itself: `import sorvex` runs this. It makes the module behave as a package and
// installs the finder that creates every submodule of the table on its first import.
#include "runtime/async_gen.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/modules.hpp"

namespace {

// Finder and loader in one object on sys.meta_path; it answers only for names in the module table.
struct ModuleFinder {
  py::object find_spec(const py::str& fullname, const py::object& /*path*/, const py::object& /*target*/,
                       const py::object& self) const {
    const sorvex::rt::ModuleEntry* entry = sorvex::rt::find_module(fullname.cast<std::string>().c_str());
    if (entry == nullptr) return py::none();
    py::handle spec_class = SORVEX_CACHED_ATTR("importlib.machinery", "ModuleSpec");
    return spec_class(fullname, self, py::arg("is_package") = entry->package);
  }

  static void exec_module(py::module_ module) {
    std::string name = module.attr("__name__").cast<std::string>();
    const sorvex::rt::ModuleEntry* entry = sorvex::rt::find_module(name.c_str());
    if (entry == nullptr) throw py::import_error("sorvex has no module named '" + name + "'");
    entry->init(module);
  }
};

}  // namespace

PYBIND11_MODULE(sorvex, m) {
  m.attr("__path__") = py::list();
  m.attr("__package__") = "sorvex";
  sorvex::rt::init_runtime(m);
  sorvex::rt::init_async_iterators(m);

  py::class_<ModuleFinder>(m, "_ModuleFinder")
      .def(py::init<>())
      .def(
          "find_spec",
          [](py::object self, const py::str& fullname, const py::object& path, const py::object& target) {
            return self.cast<const ModuleFinder&>().find_spec(fullname, path, target, self);
          },
          py::arg("fullname"), py::arg("path") = py::none(), py::arg("target") = py::none())
      .def("create_module", [](const ModuleFinder&, const py::object&) { return py::none(); })
      .def("exec_module", [](const ModuleFinder&, py::module_ module) { ModuleFinder::exec_module(module); })
      .def("invalidate_caches", [](const ModuleFinder&) {});

  // One finder per process, ahead of the path-based finders so nothing on disk shadows a submodule.
  py::list meta_path = py::module_::import("sys").attr("meta_path");
  meta_path.insert(0, m.attr("_ModuleFinder")());
}
