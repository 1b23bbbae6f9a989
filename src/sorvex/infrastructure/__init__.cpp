// sorvex.infrastructure: the adapters that fulfil the domain contracts.
#include "runtime/modules.hpp"

SORVEX_MODULE(infrastructure, m) {
  m.doc() = "Infrastructure layer \u2014 concrete adapters for all external dependencies.";
}
