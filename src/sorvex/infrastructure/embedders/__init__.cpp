// sorvex.infrastructure.embedders: the embedders. Each module registers its class under its key as it loads.
#include "runtime/modules.hpp"

SORVEX_MODULE(infrastructure_embedders, m) {
  sorvex::rt::gather(m, {
                            {"sorvex.infrastructure.embedders.openai_embedder", {"OpenAIEmbedder"}},
                            {"sorvex.infrastructure.embedders.cohere_embedder", {"CohereEmbedder"}},
                            {"sorvex.infrastructure.embedders.sentence_transformer", {"SentenceTransformerEmbedder"}},
                            {"sorvex.infrastructure.embedders.huggingface_embedder", {"HuggingFaceEmbedder"}},
                            {"sorvex.infrastructure.embedders.ollama_embedder", {"OllamaEmbedder"}},
                        });
}
