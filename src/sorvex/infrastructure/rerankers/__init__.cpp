// sorvex.infrastructure.rerankers: the reranker adapters.
#include "runtime/modules.hpp"

SORVEX_MODULE(infrastructure_rerankers, m) { m.attr("__all__") = py::list(); }
