/*
 * Copies objects from source modules onto a package one name at a time; a name that cannot be
 * found raises before __all__ is set.
 */
#include "runtime/modules.hpp"

namespace sorvex::rt {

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
