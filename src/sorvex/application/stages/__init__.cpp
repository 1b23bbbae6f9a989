// sorvex.application.stages: the ready-made graph nodes over RAGState.
#include "runtime/modules.hpp"

// Pairs every stage module with the class names it supplies and hands the whole list to one gather
// call. Exposing another stage at package level means adding its module path and class name here.
SORVEX_MODULE(application_stages, m) {
  sorvex::rt::gather(m, {{"sorvex.application.stages.retriever", {"RetrieverStage"}},
                         {"sorvex.application.stages.reranker", {"RerankerStage"}},
                         {"sorvex.application.stages.generator", {"GeneratorStage"}},
                         {"sorvex.application.stages.prompt_loader", {"PromptLoaderStage"}},
                         {"sorvex.application.stages.parallel", {"ParallelStage"}},
                         {"sorvex.application.stages.aggregator", {"AggregatorStage", "DefaultMerger"}}});
}
