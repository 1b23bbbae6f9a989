// sorvex.infrastructure.embedders.openai_embedder: OpenAIEmbedder, dense vectors from OpenAI's
// embeddings service through the asynchronous OpenAI client; one request per call, through the running event
// loop's connection pool (sorvex/infrastructure/clients.hpp).
#include "runtime/fields.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/clients.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;
namespace embedder = sorvex::contracts::embedder;
using sorvex::rt::given;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kDoc = "Embedder using OpenAI's text-embedding models. Pattern: Adapter.";

// Further keywords are accepted and ignored, so a factory may pass settings meant for other embedders.
void init(py::object self, py::object model, py::object api_key, py::kwargs) {
  py::module_ openai = kit::client_library(kit::adapters::OpenAIEmbedder);
  self.attr("_client") = kit::vendor_client(openai, openai.attr("AsyncOpenAI"), kit::key_argument(api_key));
  self.attr("_model") = given(model) ? model : py::object(self.attr("DEFAULT_MODEL"));
}

// client.embeddings.create(model=_model, input=texts)
py::object request(const py::object& self, const py::object& texts) {
  py::object client = SORVEX_ATTR(self, "_client");
  py::object embeddings = SORVEX_ATTR(client, "embeddings");
  return rt::call_method(embeddings, SORVEX_STR("create"), {SORVEX_ATTR(self, "_model"), texts},
                         SORVEX_KWNAMES("model", "input"));
}

py::object one_text(const py::object& text) {
  py::list texts(1);
  PyList_SET_ITEM(texts.ptr(), 0, text.inc_ref().ptr());
  return texts;
}

// The vectors of response.data, in the order of data, each as the client delivered it.
py::object vectors(const py::object& response) {
  py::list out;
  for (py::handle item : SORVEX_ATTR(response, "data")) out.append(SORVEX_ATTR(item, "embedding"));
  return out;
}

py::object first_vector(const py::object& response) {
  return SORVEX_ATTR(response, "data")[py::int_(0)].attr(SORVEX_STR("embedding"));
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_embedders_openai_embedder, m) {
  kit::Adapter(m, kit::adapters::OpenAIEmbedder, kDoc)
      .constant("DEFAULT_MODEL", py::str("text-embedding-3-small"))
      .init(init, py::arg("model") = py::str(""), py::arg("api_key") = py::str(""))
      .refuse_pickling()
      .value<embedder::embed_query>([](py::object self, py::object text) { return request(self, one_text(text)); },
                                    first_vector)
      .value<embedder::embed_documents>(request, vectors)
      .define();
}
