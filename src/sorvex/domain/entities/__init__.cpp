// sorvex.domain.entities: the domain records, gathered from their modules.
#include "runtime/modules.hpp"

// Maps each record module to the names it supplies, so callers need not know which module defines
// a record. Only listed names are gathered: RerankerConfig, for one, lives in its own module and
// is not among them.
SORVEX_MODULE(domain_entities, m) {
  sorvex::rt::gather(m, {{"sorvex.domain.entities.chunk", {"Chunk"}},
                         {"sorvex.domain.entities.document", {"Document"}},
                         {"sorvex.domain.entities.query", {"Query", "MetadataFilter", "QueryContext"}},
                         {"sorvex.domain.entities.config",
                          {"AgentConfig", "RetrievalConfig", "OutputConfig", "MemoryConfig", "OutputMode"}},
                         {"sorvex.domain.entities.response", {"AgentResponse"}},
                         {"sorvex.domain.entities.prompt", {"PromptTemplate"}},
                         {"sorvex.domain.entities.route", {"RouteDecision"}}});
}
