// sorvex.application.agents: the agent and its builder.
#include "runtime/modules.hpp"

SORVEX_MODULE(application_agents, m) {
  sorvex::rt::gather(m, {{"sorvex.application.agents.rag_agent", {"RAGAgent"}},
                         {"sorvex.application.agents.rag_agent_builder", {"RAGAgentBuilder"}}});
}
