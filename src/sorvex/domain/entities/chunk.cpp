// sorvex.domain.entities.chunk: a piece of a document, as indexed, retrieved and scored.
#include "runtime/fields.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/domain/entities/chunk.hpp"

namespace rt = sorvex::rt;

SORVEX_MODULE(domain_entities_chunk, m) {
  py::object str = rt::builtin("str"), dict = rt::builtin("dict");
  py::dict methods;
  methods["with_score"] = rt::method(
      "with_score",
      [](py::object self, py::object score) {
        // The copy shares the metadata map with the receiver and is always a plain Chunk.
        py::object id = SORVEX_ATTR(self, "id");
        py::object content = SORVEX_ATTR(self, "content");
        py::object document_id = SORVEX_ATTR(self, "document_id");
        py::object metadata = SORVEX_ATTR(self, "metadata");
        return sorvex::entities::make_chunk(id, content, document_id, score, metadata);
      },
      py::arg("score"));
  rt::define_record(m, "Chunk",
                    {{"id", str},
                     {"content", str},
                     {"document_id", str},
                     {"score", rt::builtin("float"), rt::Default{py::float_(0.0)}},
                     {"metadata", dict, rt::Factory{dict}}},
                    {.doc = "A retrieved or indexed text chunk. Value object.", .methods = methods});
}
