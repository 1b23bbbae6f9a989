// sorvex.domain.interfaces.embedder: the contract of embedding providers.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

namespace domain = sorvex::domain;

SORVEX_MODULE(domain_interfaces_embedder, m) {
  domain::define_abstract(m, "BaseEmbedder",
                          "Contract for all embedding providers.\n"
                          "SRP: converts text to dense vectors. Does NOT store or retrieve.\n"
                          "Pattern: Strategy.",
                          {{.name = "embed_query", .params = {{"text"}}, .doc = "Embed a single query string."},
                           {.name = "embed_documents",
                            .params = {{"texts"}},
                            .doc = "Embed a batch of document strings."}});
}
