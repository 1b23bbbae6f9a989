// sorvex.domain.entities.chunk: a piece of a document, as indexed, retrieved and scored.
#include "runtime/fields.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

SORVEX_MODULE(domain_entities_chunk, m) {
  py::object str = rt::builtin("str"), dict = rt::builtin("dict");
  py::dict methods;
  methods["with_score"] = rt::method(
      "with_score",
      [](py::object self, py::object score) {
        // The copy shares the metadata map with the receiver and is always a plain Chunk. Chunk's
        // constructor only stores its fields, so the copy is filled directly.
        py::object id = SORVEX_ATTR(self, "id");
        py::object content = SORVEX_ATTR(self, "content");
        py::object document_id = SORVEX_ATTR(self, "document_id");
        py::object metadata = SORVEX_ATTR(self, "metadata");
        return rt::fast_record(SORVEX_CACHED_ATTR("sorvex.domain.entities.chunk", "Chunk"),
                               {{SORVEX_STR("id"), id},
                                {SORVEX_STR("content"), content},
                                {SORVEX_STR("document_id"), document_id},
                                {SORVEX_STR("score"), score},
                                {SORVEX_STR("metadata"), metadata}});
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
