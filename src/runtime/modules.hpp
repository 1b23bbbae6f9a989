// Modules of the one shared library: the shape of a module table entry, the declaration of a module's init
// function, and the body shared by packages. The table itself is the package's (src/sorvex/module_table.*).
#pragma once

#include <initializer_list>

#include "runtime/py.hpp"

namespace sorvex::rt {

using ModuleInit = void (*)(py::module_&);

struct ModuleEntry {
  const char* name;  // dotted name, such as "sorvex.shared.errors"
  ModuleInit init;   // fills the module object the import system created
  bool package;      // packages get an empty __path__ so their submodules are found here too
};

struct Reexport {
  const char* module;
  std::initializer_list<const char*> names;
};

// A package's body: imports each module in the order given, takes the listed names into the package and
// sets __all__ to those names in that order.
void gather(py::module_& package, std::initializer_list<Reexport> sources);

}  // namespace sorvex::rt

// Declares a module's init function; the body follows: SORVEX_MODULE(shared_errors, m) { ... }. The module
// table refers to it by the same name, so a name missing on either side fails to link. The body is a member of
// the file's private namespace (SORVEX_UNIT, see CMakeLists.txt), so it sees that file's private names and not
// those of the other files compiled with it in one unity batch.
#define SORVEX_MODULE(ident, var)                                       \
  namespace {                                                           \
  namespace SORVEX_UNIT {                                               \
  void ident(py::module_&);                                             \
  }                                                                     \
  }                                                                     \
  namespace sorvex::modules {                                           \
  void ident(py::module_& var) { SORVEX_UNIT::ident(var); }             \
  }                                                                     \
  void SORVEX_UNIT::ident(py::module_& var)
