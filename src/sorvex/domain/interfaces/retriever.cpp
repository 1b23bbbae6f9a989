// sorvex.domain.interfaces.retriever: the contract of retrievers.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

namespace domain = sorvex::domain;

SORVEX_MODULE(domain_interfaces_retriever, m) {
  domain::define_abstract(m, "BaseRetriever",
                          "Contract for retrievers.\n"
                          "SRP: retrieve ranked chunks for a query. May embed internally.\n"
                          "Pattern: Strategy.",
                          {{.name = "aretrieve",
                            .params = {{"query"}, {"top_k", py::int_(20)}, {"metadata_filter", py::none()}},
                            .doc = "Return up to top_k chunks relevant to query."}});
}
