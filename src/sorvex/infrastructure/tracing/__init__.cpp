// sorvex.infrastructure.tracing: observers of the pipeline event bus. The package root does not load it.
#include "runtime/modules.hpp"

SORVEX_MODULE(infrastructure_tracing, m) {
  sorvex::rt::gather(m, {{"sorvex.infrastructure.tracing.langsmith_tracer", {"LangSmithTracer"}}});
}
