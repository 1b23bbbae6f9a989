// sorvex.application: the use-case layer (graph engine, stages, agents). Loading it loads the agents, the
// indexer, the pipeline builder, the stages, the routing and the factories, in that order.
#include "runtime/modules.hpp"

SORVEX_MODULE(application, m) {
  for (const char* module : {"agents", "indexer", "pipeline", "stages", "routing", "factories"}) {
    py::module_::import(("sorvex.application." + std::string(module)).c_str());
  }
  sorvex::rt::gather(m, {{"sorvex.application.agents", {"RAGAgent", "RAGAgentBuilder"}},
                         {"sorvex.application.pipeline", {"PipelineBuilder"}},
                         {"sorvex.application.stages",
                          {"RetrieverStage", "RerankerStage", "GeneratorStage", "PromptLoaderStage", "ParallelStage",
                           "AggregatorStage"}},
                         {"sorvex.application.routing", {"BaseRouter", "LLMRouter"}},
                         {"sorvex.application.factories",
                          {"LLMFactory", "EmbedderFactory", "VectorStoreFactory", "RerankerFactory", "ChunkerFactory"}},
                         {"sorvex.application.indexer", {"Indexer"}}});
}
