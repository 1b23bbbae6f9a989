// The module table: every dotted module of the package lives in this one shared library and is created on
// first import by the meta-path finder, which looks its name up here. The lines are modules.def, which takes
// the adapters' modules from adapters.def.
#pragma once

#include "runtime/modules.hpp"

namespace sorvex {

// Looks `name` up in the table; nullptr when the library has no such module.
const rt::ModuleEntry* find_module(const char* name);

}  // namespace sorvex
