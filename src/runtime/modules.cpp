#include "runtime/modules.hpp"

#include <cstring>

namespace sorvex::rt {
namespace {

constexpr ModuleEntry kModules[] = {
#define SORVEX_ENTRY(ident, dotted, package) {dotted, &sorvex::modules::ident, package},
#include "sorvex/modules.def"
#undef SORVEX_ENTRY
};

}  // namespace

const ModuleEntry* find_module(const char* name) {
  for (const ModuleEntry& e : kModules) {
    if (std::strcmp(e.name, name) == 0) return &e;
  }
  return nullptr;
}

void gather(py::module_& package, std::initializer_list<Reexport> sources) {
  py::list all;
  for (const Reexport& source : sources) {
    py::module_ mod = py::module_::import(source.module);
    for (const char* name : source.names) {
      package.attr(name) = mod.attr(name);
      all.append(name);
    }
  }
  package.attr("__all__") = all;
}

}  // namespace sorvex::rt
