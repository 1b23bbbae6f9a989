/*
 * Gives an embedder class its constructor, lazy loading and asynchronous methods, leaving only the
 * model-specific encoding to the caller. Documents go from the coroutine to the instance's worker,
 * which runs the Python-visible _encode_sync, and the outcome returns as an Ok or Err value.
 * Queries take the shared query_through_documents route. The same spec must serve construction and
 * loading, so both are bound to one pointer.
 */
#include "sorvex/infrastructure/embedders/local_embedder.hpp"

#include <string>
#include <utility>

#include "runtime/errors.hpp"
#include "runtime/fields.hpp"
#include "runtime/records.hpp"
#include "sorvex/infrastructure/embedders/query_path.hpp"

namespace rt = sorvex::rt;

namespace sorvex::embedders {

void init_local(const py::object& self, const local_model::Spec& spec, py::object model_name, py::object device,
                py::object model) {
  local_model::init(self, spec, rt::given(model) ? std::move(model) : std::move(model_name), std::move(device));
}

namespace {
namespace SORVEX_UNIT {

// self._encode_sync(texts) on the worker, kept out of the coroutine body (GCC rejects the interned-name
// macros there).
rt::PyAwait start_encoding(const py::object& self, const py::object& texts) {
  // The one-element tuple passes texts as a single argument: ["a", "b"] arrives as one list, not
  // as two parameters.
  return local_model::on_worker(self, SORVEX_ATTR(self, "_encode_sync"), py::make_tuple(texts));
}

}  // namespace SORVEX_UNIT
}  // namespace

rt::Task<py::object> embed_on_worker(py::object self, py::object texts) {
  rt::Held<> result;
  rt::Held<> failure;
  try {
    rt::Held<> vectors = co_await SORVEX_UNIT::start_encoding(self, texts);
    // Wrapping inside the try means that a failure while building the Ok also ends up as an Err.
    result = rt::make_ok(vectors);
  } catch (...) {
    failure = rt::exception_from_current();
  }
  // Tested first because result is still empty whenever failure is set.
  if (failure) co_return rt::err_from(failure, rt::error_class("EmbeddingError"));
  co_return result;
}

kit::Adapter& add_local_methods(kit::Adapter& adapter, const local_model::Spec& spec, const char* default_model,
                                py::object (*encode_sync)(py::object self, py::object texts)) {
  // The lambdas below keep this pointer as long as the Python methods exist, so a spec with a
  // shorter life would leave it dangling.
  const local_model::Spec* s = &spec;
  // The chain stops short of define(), so the caller can add more members and must then call it,
  // as the HuggingFace module does.
  return adapter
      .init(
          [s](py::object self, py::object model_name, py::object device, py::object model, py::object api_key) {
            (void)api_key;
            init_local(self, *s, std::move(model_name), std::move(device), std::move(model));
          },
          py::arg("model_name") = py::str(default_model), py::arg("device") = py::str("cpu"), py::kw_only(),
          py::arg("model") = py::str(""), py::arg("api_key") = py::str(""))
      .method("_load", [s](py::object self) { return local_model::load(self, *s); })
      .method("_encode_sync", encode_sync, py::arg("texts"))
      .task<contracts::embedder::embed_query>(query_through_documents)
      .task<contracts::embedder::embed_documents>(embed_on_worker);
}

}  // namespace sorvex::embedders
