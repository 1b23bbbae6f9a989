// sorvex.infrastructure.embedders.cohere_embedder: CohereEmbedder, dense vectors from Cohere's embed
// service through the client library's asynchronous v2 client; one request per call, queries and
// documents alike with the input type "search_document". Registered as "cohere" in the embedder registry
// when the module loads.
#include <utility>

#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/infrastructure/embedders/query_path.hpp"

namespace rt = sorvex::rt;

namespace {

constexpr const char* kEmbedderDoc = "Embedder using Cohere's embed API. Pattern: Adapter.";

using sorvex::rt::given;

py::handle embedding_error() { return SORVEX_CACHED_ATTR("sorvex.shared.errors", "EmbeddingError"); }

// Further keywords are accepted and ignored, so a factory may pass settings meant for other embedders.
void init(py::object self, py::object model, py::object api_key, py::kwargs) {
  py::module_ cohere = rt::import_or_explain("cohere", "Install 'cohere' to use CohereEmbedder.");
  self.attr("_model") = given(model) ? model : py::object(self.attr("DEFAULT_MODEL"));
  self.attr("_client") = cohere.attr("AsyncClientV2")(py::arg("api_key") = given(api_key) ? api_key : py::none());
}

// client.embed(texts=texts, model=_model, input_type="search_document")
py::object start_request(const py::object& self, const py::object& texts) {
  py::object client = self.attr(SORVEX_STR("_client"));
  py::object model = self.attr(SORVEX_STR("_model"));
  return rt::call_method(client, SORVEX_STR("embed"), {texts, model, SORVEX_STR("search_document")},
                         SORVEX_KWNAMES("texts", "model", "input_type"));
}

// response.embeddings.float (the library names the field float_): the client's own list, not copied.
py::object vectors(const py::object& response) {
  return response.attr(SORVEX_STR("embeddings")).attr(SORVEX_STR("float_"));
}

rt::Task<py::object> embed_documents(py::object self, py::object texts) {
  return rt::ok_or_err([=] { return start_request(self, texts); }, vectors, embedding_error());
}

}  // namespace

SORVEX_MODULE(infrastructure_embedders_cohere_embedder, m) {
  py::object base = py::module_::import("sorvex.domain.interfaces.embedder").attr("BaseEmbedder");
  py::dict ns;
  ns["DEFAULT_MODEL"] = py::str("embed-english-v3.0");
  ns["__init__"] = rt::method("__init__", init, py::arg("model") = py::str(""), py::arg("api_key") = py::str(""));
  ns["embed_query"] = rt::method(
      "embed_query",
      [](py::object self, py::object text) {
        return rt::to_coroutine(sorvex::embedders::query_through_documents(std::move(self), std::move(text)),
                                "CohereEmbedder.embed_query");
      },
      py::arg("text"));
  ns["embed_documents"] = rt::method(
      "embed_documents",
      [](py::object self, py::object texts) {
        return rt::to_coroutine(embed_documents(std::move(self), std::move(texts)), "CohereEmbedder.embed_documents");
      },
      py::arg("texts"));
  py::object cls = rt::define_class(m, "CohereEmbedder", kEmbedderDoc, ns, py::make_tuple(base));
  py::module_::import("sorvex.shared.registry").attr("AdapterRegistry").attr("embedder")().attr("register")("cohere", cls);
}
