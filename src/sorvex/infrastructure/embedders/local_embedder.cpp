#include "sorvex/infrastructure/embedders/local_embedder.hpp"

#include <string>
#include <utility>

#include "runtime/errors.hpp"
#include "runtime/records.hpp"
#include "sorvex/infrastructure/embedders/query_path.hpp"

namespace rt = sorvex::rt;

namespace sorvex::embedders {

void init_local(const py::object& self, const local_model::Spec& spec, py::object model_name, py::object device,
                py::object model) {
  local_model::init(self, spec, rt::given(model) ? std::move(model) : std::move(model_name), std::move(device));
}

namespace {

// self._encode_sync(texts) on the worker, kept out of the coroutine body (GCC rejects the interned-name
// macros there).
rt::PyAwait start_encoding(const py::object& self, const py::object& texts) {
  return local_model::on_worker(self, self.attr(SORVEX_STR("_encode_sync")), py::make_tuple(texts));
}

}  // namespace

rt::Task<py::object> embed_on_worker(py::object self, py::object texts) {
  py::object result;
  py::object failure;
  try {
    py::object vectors = co_await start_encoding(self, texts);
    result = rt::make_ok(vectors);
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure) co_return rt::err_from(failure, rt::error_class("EmbeddingError"));
  co_return result;
}

void add_local_methods(py::dict& ns, const local_model::Spec& spec, const char* default_model,
                       py::object (*encode_sync)(py::object self, py::object texts), const char* query_qualname,
                       const char* documents_qualname) {
  const local_model::Spec* s = &spec;  // the specs are static tables
  ns["__init__"] = rt::method(
      "__init__",
      [s](py::object self, py::object model_name, py::object device, py::object model, py::object api_key) {
        (void)api_key;
        init_local(self, *s, std::move(model_name), std::move(device), std::move(model));
      },
      py::arg("model_name") = py::str(default_model), py::arg("device") = py::str("cpu"), py::kw_only(),
      py::arg("model") = py::str(""), py::arg("api_key") = py::str(""));
  ns["_load"] = rt::method("_load", [s](py::object self) { return local_model::load(self, *s); });
  ns["_encode_sync"] = rt::method("_encode_sync", encode_sync, py::arg("texts"));
  ns["embed_query"] = rt::method(
      "embed_query",
      [query_qualname](py::object self, py::object text) {
        return rt::to_coroutine(query_through_documents(std::move(self), std::move(text)), query_qualname);
      },
      py::arg("text"));
  ns["embed_documents"] = rt::method(
      "embed_documents",
      [documents_qualname](py::object self, py::object texts) {
        return rt::to_coroutine(embed_on_worker(std::move(self), std::move(texts)), documents_qualname);
      },
      py::arg("texts"));
}

}  // namespace sorvex::embedders
