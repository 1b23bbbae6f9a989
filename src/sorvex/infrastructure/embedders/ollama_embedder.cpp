// sorvex.infrastructure.embedders.ollama_embedder: OllamaEmbedder, dense vectors from an Ollama server's
// /api/embeddings endpoint over the asynchronous HTTP client httpx: one POST per text, strictly one after
// another over one client opened for the call, which sends through the running event loop's connection pool
// (sorvex/infrastructure/clients.hpp). Registered as "ollama" in the embedder registry.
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

constexpr const char* kEmbedderDoc =
    "Local embedder via Ollama's /api/embeddings HTTP endpoint.\n\n"
    "Responsibility: wrap Ollama's embedding API into the BaseEmbedder contract; it never starts, stops or\n"
    "watches the Ollama server.\n"
    "Pattern: Adapter.";

// A setting: the root of a local Ollama server over plain HTTP.
constexpr const char* kDefaultBaseUrl = "http://localhost:11434";

py::handle embedding_error() { return SORVEX_CACHED_ATTR("sorvex.shared.errors", "EmbeddingError"); }

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// Every trailing "/" goes; nothing else is normalised, and an empty address stays empty.
void init(py::object self, py::object model, py::object base_url, py::kwargs) {
  self.attr("_model") = rt::given(model) ? model : py::object(self.attr("DEFAULT_MODEL"));
  if (!PyUnicode_Check(base_url.ptr())) throw py::type_error("base_url must be str, not " + type_name(base_url));
  self.attr("_base_url") = base_url.attr("rstrip")("/");
}

// `failure` given: __aexit__(type, failure, traceback); otherwise __aexit__(None, None, None).
py::object close_call(const py::object& client, const py::object& failure) {
  if (!failure) return client.attr("__aexit__")(py::none(), py::none(), py::none());
  return client.attr("__aexit__")(py::type::handle_of(failure), failure, failure.attr("__traceback__"));
}

// The helpers below keep the interned-name macros out of the coroutine body: GCC rejects a string literal
// inside a lambda inside a coroutine ("array used as initializer").

// _base_url + "/api/embeddings", plain concatenation.
py::object request_url(const py::object& self) {
  py::object url = py::reinterpret_steal<py::object>(
      PyUnicode_Concat(SORVEX_ATTR(self, "_base_url").ptr(), SORVEX_STR("/api/embeddings").ptr()));
  if (!url) throw py::error_already_set();
  return url;
}

// client.post(url, json={"model": _model, "prompt": text})
py::object post(const py::object& self, const py::object& client, const py::object& url, py::handle text) {
  py::dict body;
  body[SORVEX_STR("model")] = SORVEX_ATTR(self, "_model");
  body[SORVEX_STR("prompt")] = text;
  return rt::call_method(client, SORVEX_STR("post"), {url, body}, SORVEX_KWNAMES("json"));
}

// The status check, the JSON body, its member "embedding".
py::object vector_of(const py::object& response) {
  rt::call_method(response, SORVEX_STR("raise_for_status"), {});
  py::object decoded = rt::call_method(response, SORVEX_STR("json"), {});
  PyObject* vector = PyObject_GetItem(decoded.ptr(), SORVEX_STR("embedding").ptr());
  if (vector == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(vector);
}

py::tuple as_tuple(const py::object& texts) {
  PyObject* t = PySequence_Tuple(texts.ptr());
  if (t == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(t);
}

// The call's client: an httpx.AsyncClient with the library's defaults (the proxies the environment names now
// included) whose requests go through the running loop's pool, so a call neither loads the certificate
// authorities (tens of milliseconds) nor opens a connection the previous call left open; closing the client
// leaves the pool to the loop.
py::object new_client(const py::module_& httpx) {
  return kit::loop_http_client(httpx.attr("AsyncClient"), kit::default_limits(httpx));
}

rt::Task<py::object> embed_documents(py::object self, py::object texts) {
  // Raised, not returned: a missing HTTP client is an installation fault, reported on every call.
  rt::Held<py::module_> httpx = kit::client_library(kit::adapters::OllamaEmbedder);
  rt::Held<> client;
  rt::Held<> failure;
  bool opened = false;
  rt::Held<py::list> vectors;
  try {
    client = new_client(httpx);
    py::object entering = client.attr("__aenter__")();
    co_await rt::await_py(std::move(entering));
    opened = true;
    rt::Held<> url = request_url(self);
    rt::Held<py::tuple> snapshot = as_tuple(texts);
    for (py::handle text : snapshot) {
      rt::Held<> response = co_await rt::await_py(post(self, client, url, text));
      vectors.append(vector_of(response));
    }
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (opened) {
    // Closing never swallows a pending failure; a failure of the close itself counts when none is pending.
    rt::Held<> close_failure;
    try {
      co_await rt::await_py(close_call(client, failure));
    } catch (...) {
      close_failure = rt::exception_from_current();
    }
    if (!failure) failure = close_failure;
  }
  if (failure) co_return rt::err_from(failure, embedding_error());
  co_return rt::make_ok(vectors);
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_embedders_ollama_embedder, m) {
  kit::Adapter(m, kit::adapters::OllamaEmbedder, kEmbedderDoc)
      .constant("DEFAULT_MODEL", py::str("nomic-embed-text"))
      .init(init, py::arg("model") = py::str(""), py::arg("base_url") = py::str(kDefaultBaseUrl))
      .task<embedder::embed_query>(sorvex::embedders::query_through_documents)
      .task<embedder::embed_documents>(embed_documents)
      .define();
}
