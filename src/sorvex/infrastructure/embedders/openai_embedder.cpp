// sorvex.infrastructure.embedders.openai_embedder: OpenAIEmbedder, dense vectors from OpenAI's
// embeddings service through the asynchronous OpenAI client; one request per call. Registered as
// "openai" in the embedder registry when the module loads.
#include <utility>

#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

namespace {

constexpr const char* kEmbedderDoc = "Embedder using OpenAI's text-embedding models. Pattern: Adapter.";

using sorvex::rt::given;

py::handle embedding_error() { return SORVEX_CACHED_ATTR("sorvex.shared.errors", "EmbeddingError"); }

// Further keywords are accepted and ignored, so a factory may pass settings meant for other embedders.
void init(py::object self, py::object model, py::object api_key, py::kwargs) {
  py::module_ openai = rt::import_or_explain("openai", "Install 'openai' to use OpenAIEmbedder.");
  self.attr("_model") = given(model) ? model : py::object(self.attr("DEFAULT_MODEL"));
  self.attr("_client") = openai.attr("AsyncOpenAI")(py::arg("api_key") = given(api_key) ? api_key : py::none());
}

// client.embeddings.create(model=_model, input=texts)
py::object start_request(const py::object& self, const py::object& texts) {
  py::object embeddings = self.attr(SORVEX_STR("_client")).attr(SORVEX_STR("embeddings"));
  py::object model = self.attr(SORVEX_STR("_model"));
  return rt::call_method(embeddings, SORVEX_STR("create"), {model, texts}, SORVEX_KWNAMES("model", "input"));
}

py::object one_text(const py::object& text) {
  py::list texts(1);
  PyList_SET_ITEM(texts.ptr(), 0, text.inc_ref().ptr());
  return texts;
}

// The vectors of response.data, in the order of data, each as the client delivered it.
py::object vectors(const py::object& response) {
  py::list out;
  for (py::handle item : response.attr(SORVEX_STR("data"))) out.append(item.attr(SORVEX_STR("embedding")));
  return out;
}

py::object first_vector(const py::object& response) {
  return response.attr(SORVEX_STR("data"))[py::int_(0)].attr(SORVEX_STR("embedding"));
}

rt::Task<py::object> embed(py::object self, py::object texts, bool query) {
  return rt::ok_or_err([=] { return start_request(self, texts); }, query ? first_vector : vectors, embedding_error());
}

}  // namespace

SORVEX_MODULE(infrastructure_embedders_openai_embedder, m) {
  py::object base = py::module_::import("sorvex.domain.interfaces.embedder").attr("BaseEmbedder");
  py::dict ns;
  ns["DEFAULT_MODEL"] = py::str("text-embedding-3-small");
  ns["__init__"] = rt::method("__init__", init, py::arg("model") = py::str(""), py::arg("api_key") = py::str(""));
  ns["embed_query"] = rt::method(
      "embed_query",
      [](py::object self, py::object text) {
        return rt::to_coroutine(embed(std::move(self), one_text(text), true), "OpenAIEmbedder.embed_query");
      },
      py::arg("text"));
  ns["embed_documents"] = rt::method(
      "embed_documents",
      [](py::object self, py::object texts) {
        return rt::to_coroutine(embed(std::move(self), std::move(texts), false), "OpenAIEmbedder.embed_documents");
      },
      py::arg("texts"));
  py::object cls = rt::define_class(m, "OpenAIEmbedder", kEmbedderDoc, ns, py::make_tuple(base));
  py::module_::import("sorvex.shared.registry").attr("AdapterRegistry").attr("embedder")().attr("register")("openai", cls);
}
