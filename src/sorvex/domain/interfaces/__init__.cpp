// sorvex.domain.interfaces: the ten contracts of the domain layer.
#include "runtime/modules.hpp"

// Lists, for each interface module, the contract classes this package gathers from it. Seven
// modules give one class each and the graph module gives three; a class renamed in its module must
// be renamed here too.
SORVEX_MODULE(domain_interfaces, m) {
  sorvex::rt::gather(m, {{"sorvex.domain.interfaces.llm", {"BaseLLMProvider"}},
                         {"sorvex.domain.interfaces.embedder", {"BaseEmbedder"}},
                         {"sorvex.domain.interfaces.vector_store", {"VectorStoreAdapter"}},
                         {"sorvex.domain.interfaces.reranker", {"BaseReranker"}},
                         {"sorvex.domain.interfaces.chunker", {"BaseChunker"}},
                         {"sorvex.domain.interfaces.retriever", {"BaseRetriever"}},
                         {"sorvex.domain.interfaces.prompt_registry", {"BasePromptRegistry"}},
                         {"sorvex.domain.interfaces.graph", {"BaseNode", "BaseRouter", "BaseCheckpointer"}}});
}
