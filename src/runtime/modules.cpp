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

}  // namespace sorvex::rt
