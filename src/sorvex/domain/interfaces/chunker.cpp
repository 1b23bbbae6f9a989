// sorvex.domain.interfaces.chunker: the contract of text chunkers.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

namespace domain = sorvex::domain;

SORVEX_MODULE(domain_interfaces_chunker, m) {
  domain::define_abstract(m, "BaseChunker",
                          "Contract for text chunkers.\n"
                          "SRP: split a Document into Chunks. Does NOT embed or store.\n"
                          "Pattern: Strategy.",
                          {{.name = "chunk",
                            .params = {{"document"}},
                            .doc = "Split document into chunks synchronously.",
                            .is_async = false}});
}
