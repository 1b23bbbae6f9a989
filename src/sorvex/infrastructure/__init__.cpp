// sorvex.infrastructure: the adapters that fulfil the domain contracts.
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/adapter.hpp"

SORVEX_MODULE(infrastructure, m) {
  m.doc() = "Infrastructure layer \u2014 concrete adapters for all external dependencies.";
  sorvex::kit::define_loop_clients(m);  // the holder of each event loop's clients
}
