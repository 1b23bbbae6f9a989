// sorvex.domain.interfaces.reranker: the contract of rerankers.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

namespace domain = sorvex::domain;

SORVEX_MODULE(domain_interfaces_reranker, m) {
  // top_n has no default: every caller says how many chunks it keeps.
  domain::define_abstract(m, "BaseReranker",
                          "Contract for reranking providers.\n"
                          "SRP: score and re-order chunks by relevance to a query. Does NOT retrieve.\n"
                          "Pattern: Strategy.",
                          {{.name = "arerank",
                            .params = {{"query"}, {"chunks"}, {"top_n"}, {"score_threshold", py::float_(0.0)}},
                            .doc = "Return up to top_n chunks, filtered by score_threshold, best-first."}});
}
