// sorvex.infrastructure.rerankers: the reranker adapters that register at start-up, "cohere" then
// "cross-encoder". The score-only reranker registers "noop" only when a caller imports its module.
#include "runtime/modules.hpp"

SORVEX_MODULE(infrastructure_rerankers, m) {
  sorvex::rt::gather(m, {{"sorvex.infrastructure.rerankers.cohere_reranker", {"CohereReranker"}},
                         {"sorvex.infrastructure.rerankers.cross_encoder", {"CrossEncoderReranker"}}});
}
