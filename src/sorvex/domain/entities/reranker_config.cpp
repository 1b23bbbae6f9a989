// sorvex.domain.entities.reranker_config: the parameters of one reranking step.
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

// Defines one record class of plain settings whose field types are Python builtins.
SORVEX_MODULE(domain_entities_reranker_config, m) {
  // Every field has an immutable default, so rt::Default serves where dict and list fields
  // elsewhere use rt::Factory.
  rt::define_record(m, "RerankerConfig",
                    {{"top_n", rt::builtin("int"), rt::Default{py::int_(5)}},
                     {"score_threshold", rt::builtin("float"), rt::Default{py::float_(0.0)}},
                     {"model", rt::builtin("str"), rt::Default{py::str("")}}},
                    {.doc = "Configuration for any reranker.\nSRP: holds reranking parameters. Does NOT execute logic."});
}
