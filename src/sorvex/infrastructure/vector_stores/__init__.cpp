// sorvex.infrastructure.vector_stores: the vector stores. Loading a store's module registers it under its
// key, so loading this package makes every store reachable through the adapter registry.
#include "runtime/modules.hpp"

namespace {

// The store modules, in loading order, with the class each one defines.
constexpr std::pair<const char*, const char*> kStores[] = {
    {"sorvex.infrastructure.vector_stores.in_memory", "InMemoryVectorStore"},
    {"sorvex.infrastructure.vector_stores.qdrant", "QdrantVectorStore"},
    {"sorvex.infrastructure.vector_stores.chroma", "ChromaVectorStore"},
    {"sorvex.infrastructure.vector_stores.pinecone", "PineconeVectorStore"},
    {"sorvex.infrastructure.vector_stores.weaviate", "WeaviateVectorStore"},
    {"sorvex.infrastructure.vector_stores.milvus", "MilvusVectorStore"},
    {"sorvex.infrastructure.vector_stores.pgvector", "PgVectorStore"},
};

// The package's public names, in this order.
constexpr const char* kExports[] = {"InMemoryVectorStore", "ChromaVectorStore",   "QdrantVectorStore",  "MilvusVectorStore",
                                    "PgVectorStore",       "WeaviateVectorStore", "PineconeVectorStore"};

}  // namespace

SORVEX_MODULE(infrastructure_vector_stores, m) {
  for (const auto& [module, name] : kStores) m.attr(name) = py::module_::import(module).attr(name);
  py::list all;
  for (const char* name : kExports) all.append(name);
  m.attr("__all__") = all;
}
