/*
 * Expands modules.def twice, first into declarations of the module functions and then into a
 * constant array that find_module scans by exact name. The array has static storage, so a returned
 * pointer stays valid.
 */
#include "sorvex/module_table.hpp"

#include <cstring>

namespace sorvex {

namespace modules {
#define SORVEX_ENTRY(ident, dotted, package) void ident(py::module_&);
#include "sorvex/modules.def"
#undef SORVEX_ENTRY
}  // namespace modules

namespace {
namespace SORVEX_UNIT {

constexpr rt::ModuleEntry kModules[] = {
#define SORVEX_ENTRY(ident, dotted, package) {dotted, &modules::ident, package},
#include "sorvex/modules.def"
#undef SORVEX_ENTRY
};

}  // namespace SORVEX_UNIT
}  // namespace

const rt::ModuleEntry* find_module(const char* name) {
  for (const rt::ModuleEntry& e : SORVEX_UNIT::kModules) {
    if (std::strcmp(e.name, name) == 0) return &e;
  }
  return nullptr;
}

}  // namespace sorvex
