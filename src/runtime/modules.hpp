// The module table: every dotted module of the package lives in this one shared library and is created
// on first import by a meta-path finder that looks its name up here.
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

// Looks `name` up in the table; nullptr when the library has no such module.
const ModuleEntry* find_module(const char* name);

struct Reexport {
  const char* module;
  std::initializer_list<const char*> names;
};

// A package's body: imports each module in the order given, takes the listed names into the package and
// sets __all__ to those names in that order.
void gather(py::module_& package, std::initializer_list<Reexport> sources);

}  // namespace sorvex::rt

// Declares a module's init function; the body follows: SORVEX_MODULE(shared_errors, m) { ... }
#define SORVEX_MODULE(ident, var) void sorvex::modules::ident(py::module_& var)

namespace sorvex::modules {
#define SORVEX_ENTRY(ident, dotted, package) void ident(py::module_&);
#include "sorvex/modules.def"
#undef SORVEX_ENTRY
}  // namespace sorvex::modules
