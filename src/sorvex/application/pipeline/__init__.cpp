// sorvex.application.pipeline: the sequential pipeline builder.
#include "runtime/modules.hpp"

SORVEX_MODULE(application_pipeline, m) {
  sorvex::rt::gather(m, {{"sorvex.application.pipeline.builder", {"PipelineBuilder"}}});
}
