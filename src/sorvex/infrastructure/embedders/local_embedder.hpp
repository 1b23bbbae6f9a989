// What the two local-model embedders share (sentence_transformer.cpp, huggingface_embedder.cpp): the
// constructor and the asynchronous pair embed_documents / embed_query over the instance's worker
// (sorvex/infrastructure/local_model.hpp).
#pragma once

#include "runtime/coroutine.hpp"
#include "runtime/py.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/local_model.hpp"

namespace sorvex::embedders {

// model_name and device (positional or keyword), plus the keywords `model` and `api_key` that the
// factories pass to every embedder: a non-empty `model` selects the model in place of `model_name`;
// `api_key` is ignored. Any other keyword, or a third positional argument, is a TypeError.
void init_local(const py::object& self, const local_model::Spec& spec, py::object model_name, py::object device,
                py::object model);

// Awaits self._encode_sync(texts) on the instance's worker: Ok(vectors), or Err(EmbeddingError(text)) for
// an ordinary failure (the install message of a missing runtime included).
sorvex::rt::Task<py::object> embed_on_worker(py::object self, py::object texts);

// Adds __init__, _load, _encode_sync, embed_query and embed_documents to an adapter; `spec` is a static table.
kit::Adapter& add_local_methods(kit::Adapter& adapter, const local_model::Spec& spec, const char* default_model,
                                py::object (*encode_sync)(py::object self, py::object texts));

}  // namespace sorvex::embedders
