// sorvex.domain.entities.document: a source document before chunking.
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

// Defines Document with a required id and content; metadata defaults through a dict factory, so
// documents created without it do not share one map.
SORVEX_MODULE(domain_entities_document, m) {
  py::object str = rt::builtin("str"), dict = rt::builtin("dict");
  rt::define_record(m, "Document", {{"id", str}, {"content", str}, {"metadata", dict, rt::Factory{dict}}},
                    {.doc = "A source document before chunking. Value object."});
}
