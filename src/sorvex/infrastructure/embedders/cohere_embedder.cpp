// sorvex.infrastructure.embedders.cohere_embedder: CohereEmbedder, dense vectors from Cohere's embed
// service through the client library's asynchronous v2 client; one request per call, queries and
// documents alike with the input type "search_document"; one client, sending through the running event loop's pool
// (sorvex/infrastructure/clients.hpp). Registered as "cohere" in the embedder registry when the module
// loads.
#include <utility>

#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/fields.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/clients.hpp"
#include "sorvex/infrastructure/embedders/query_path.hpp"

namespace rt = sorvex::rt;
namespace kit = sorvex::kit;
namespace embedder = sorvex::contracts::embedder;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kEmbedderDoc = "Embedder using Cohere's embed API. Pattern: Adapter.";

using sorvex::rt::given;

// Further keywords are accepted and ignored, so a factory may pass settings meant for other embedders.
void init(py::object self, py::object model, py::object api_key, py::kwargs) {
  py::object client_type = kit::client_library(kit::adapters::CohereEmbedder).attr("AsyncClientV2");
  self.attr("_client") = kit::cohere_client(client_type, api_key);
  self.attr("_model") = given(model) ? model : py::object(self.attr("DEFAULT_MODEL"));
}

// client.embed(texts=texts, model=_model, input_type="search_document")
py::object start_request(py::object self, py::object texts) {
  py::object client = SORVEX_ATTR(self, "_client");
  py::object model = SORVEX_ATTR(self, "_model");
  return rt::call_method(client, SORVEX_STR("embed"), {texts, model, SORVEX_STR("search_document")},
                         SORVEX_KWNAMES("texts", "model", "input_type"));
}

// response.embeddings.float (the library names the field float_): the client's own list, not copied.
py::object vectors(const py::object& response) {
  return SORVEX_ATTR(SORVEX_ATTR(response, "embeddings"), "float_");
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_embedders_cohere_embedder, m) {
  kit::Adapter(m, kit::adapters::CohereEmbedder, kEmbedderDoc)
      .constant("DEFAULT_MODEL", py::str("embed-english-v3.0"))
      .init(init, py::arg("model") = py::str(""), py::arg("api_key") = py::str(""))
      .refuse_pickling()
      .task<embedder::embed_query>(sorvex::embedders::query_through_documents)
      .value<embedder::embed_documents>(start_request, vectors)
      .define();
}
