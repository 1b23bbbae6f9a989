// The query operation of the embedders that embed a query as a one-text batch (Cohere, Ollama and the
// local-model embedders): embed_documents([text]) looked up on the instance, so a subclass's version is used.
#pragma once

#include "runtime/coroutine.hpp"
#include "runtime/py.hpp"

namespace sorvex::embedders {

// A new one-element list holding `text`.
py::object one_text(const py::object& text);

// Awaits self.embed_documents([text]). An Ok becomes Ok(first vector); any other result is returned
// unchanged (the same object). An Ok whose list holds no vector becomes Err(EmbeddingError) instead of
// raising: the query's callers expect one flat vector or an Err.
sorvex::rt::Task<py::object> query_through_documents(py::object self, py::object text);

}  // namespace sorvex::embedders
