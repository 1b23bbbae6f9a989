// sorvex.application: the use-case layer (graph engine, stages, agents).
#include "runtime/modules.hpp"

SORVEX_MODULE(application, m) { (void)m; }
