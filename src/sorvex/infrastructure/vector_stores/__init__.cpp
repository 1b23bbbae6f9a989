// sorvex.infrastructure.vector_stores: the vector stores; each module registers its class under its key as it
// loads. Its modules are the package's lines of the adapter table (src/sorvex/adapters.def), loaded in that
// order; the public names follow their own order.
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/adapter.hpp"

namespace {
namespace SORVEX_UNIT {

constexpr const char* kExports[] = {"InMemoryVectorStore", "ChromaVectorStore",   "QdrantVectorStore",  "MilvusVectorStore",
                                    "PgVectorStore",       "WeaviateVectorStore", "PineconeVectorStore"};

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_vector_stores, m) {
  sorvex::kit::load_package(m, "vector_stores");
  py::list all;
  for (const char* name : kExports) all.append(name);
  m.attr("__all__") = all;
}
