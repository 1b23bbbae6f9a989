// sorvex.domain: the domain records and contracts under one name.
#include "runtime/modules.hpp"

// Takes the records from sorvex.domain.entities, which gathers them from their own modules, and
// the contracts from sorvex.domain.interfaces. A new record has to be listed in the entities
// package before it is added here.
SORVEX_MODULE(domain, m) {
  sorvex::rt::gather(
      m, {{"sorvex.domain.entities",
           {"Chunk", "Document", "Query", "MetadataFilter", "QueryContext", "AgentConfig", "RetrievalConfig",
            "OutputConfig", "MemoryConfig", "OutputMode", "AgentResponse", "PromptTemplate", "RouteDecision"}},
          {"sorvex.domain.interfaces",
           {"BaseLLMProvider", "BaseEmbedder", "VectorStoreAdapter", "BaseReranker", "BaseChunker", "BaseRetriever",
            "BasePromptRegistry", "BaseNode", "BaseRouter", "BaseCheckpointer"}}});
}
