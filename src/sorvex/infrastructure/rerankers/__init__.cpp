// sorvex.infrastructure.rerankers: the rerankers (the score-only one is loaded only by an explicit import). Its modules and exports are the package's lines of
// the adapter table (src/sorvex/adapters.def).
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/adapter.hpp"

SORVEX_MODULE(infrastructure_rerankers, m) { sorvex::kit::load_package(m, "rerankers"); }
