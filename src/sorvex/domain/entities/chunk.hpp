// Building sorvex.domain.entities.chunk.Chunk records from C++.
#pragma once

#include "runtime/records.hpp"

namespace sorvex::entities {

// A Chunk filled directly: its constructor only stores the five fields, so they are set without calling it.
inline py::object make_chunk(py::handle id, py::handle content, py::handle document_id, py::handle score,
                             py::handle metadata) {
  return sorvex::rt::fast_record(SORVEX_CACHED_ATTR("sorvex.domain.entities.chunk", "Chunk"),
                                 {{SORVEX_STR("id"), id},
                                  {SORVEX_STR("content"), content},
                                  {SORVEX_STR("document_id"), document_id},
                                  {SORVEX_STR("score"), score},
                                  {SORVEX_STR("metadata"), metadata}});
}

}  // namespace sorvex::entities
