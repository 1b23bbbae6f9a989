// sorvex.infrastructure.retrievers.tavily_retriever: TavilyRetriever, fresh chunks from the Tavily web
// search service, one search per call; and _TavilyClientManager, which makes the clients: one per API key and
// running event loop, kept by that loop (the client's HTTP pool serves only the loop it first ran on). Nothing
// in the library imports this module: importing it registers "tavily" in the retriever registry.
#include <string>
#include <utility>

#include "core/uuid.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/fields.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/infrastructure/adapter.hpp"

namespace rt = sorvex::rt;
namespace kit = sorvex::kit;
namespace retriever = sorvex::contracts::retriever;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kModule = "sorvex.infrastructure.retrievers.tavily_retriever";
constexpr const char* kRetrieverDoc = "Retrieves fresh chunks from the web via the Tavily Search API.";
constexpr const char* kManagerDoc =
    "One Tavily client per api_key and running event loop, shared across all retriever instances.";

// ---- the client manager ------------------------------------------------------------------------------------

// The proxies the client library reads from the environment at each construction (TAVILY_HTTP_PROXY,
// TAVILY_HTTPS_PROXY), read once per key and passed to every client made for it, as {"proxies": ...}. The
// headers of the first client made for the key join them (manager_get).
py::dict settings_from_environment() {
  py::handle environ = SORVEX_CACHED_ATTR("os", "environ");
  auto read = [&](const char* name) { return rt::call_method(environ, SORVEX_STR("get"), {py::str(name)}); };
  py::dict proxies;
  proxies["http"] = read("TAVILY_HTTP_PROXY");
  proxies["https"] = read("TAVILY_HTTPS_PROXY");
  py::dict settings;
  settings["proxies"] = proxies;
  return settings;
}

// d[key], stored from make() when missing (by setdefault: what another thread stored meanwhile wins). make()
// runs only for a key not seen yet, so a search reads no environment and builds no dict of its own.
template <class Make>
py::dict entry_of(const py::dict& d, py::handle key, Make&& make) {
  PyObject* found = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (found == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    found = PyDict_SetDefault(d.ptr(), key.ptr(), py::object(make()).ptr());
    if (found == nullptr) throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::dict>(found);
}

// The client for the running event loop for `api_key` exactly as given (the empty text too), kept by the loop
// under (manager, api_key) (kit::loop_client). Every client of a key is made with the key as it is (the empty
// text: no key, never one read from the environment again) and the proxies read for the key on its first use
// (`_settings`), and sends the headers of the first client made for the key: the library puts the project and
// organisation (TAVILY_PROJECT, TAVILY_ORG_ID) into its HTTP client's headers, reading them again at each
// construction when they are unset, so a later client takes the first one's headers, set as a whole on its
// HTTP client (`_client`; its other headers are the same by construction). A failed import or construction
// keeps no client.
py::object manager_get(py::object self, py::object api_key) {
  return kit::loop_client(py::make_tuple(self, api_key), [&] {
    py::dict settings = entry_of(kit::dict_attribute(self, "_settings"), api_key, settings_from_environment);
    py::object client_class = kit::client_library(kit::adapters::TavilyRetriever).attr("AsyncTavilyClient");
    py::dict args;
    args["api_key"] = rt::given(api_key) ? api_key : py::object(py::str(""));
    args["proxies"] = settings["proxies"];
    PyObject* made = PyObject_Call(client_class.ptr(), py::tuple().ptr(), args.ptr());
    if (made == nullptr) throw py::error_already_set();
    py::object client = py::reinterpret_steal<py::object>(made);
    py::object http = client.attr("_client");
    // The first client's headers, stored by setdefault: what another thread stored meanwhile wins.
    PyObject* first = PyDict_SetDefault(settings.ptr(), SORVEX_STR("headers").ptr(), http.attr("headers").ptr());
    if (first == nullptr) throw py::error_already_set();
    http.attr("headers") = py::reinterpret_borrow<py::object>(first);
    return client;
  });
}

// ---- the retriever -------------------------------------------------------------------------------------------

// The key: `api_key` when given, else TAVILY_API_KEY as set now, else the empty text; kept for the calls,
// which take the client of their loop from the manager. Further keywords are accepted and ignored.
void init(py::object self, py::object api_key, py::object search_depth, py::object include_domains, py::kwargs) {
  kit::client_library(kit::adapters::TavilyRetriever);
  py::object key = rt::given(api_key)
                       ? api_key
                       : rt::call_method(SORVEX_CACHED_ATTR("os", "environ"), SORVEX_STR("get"),
                                         {py::str("TAVILY_API_KEY"), py::str("")});
  self.attr("_api_key") = key;
  self.attr("_search_depth") = search_depth;
  self.attr("_include_domains") = include_domains;
}

// result.get(key, default)
py::object entry(const py::object& result, const char* key, py::handle fallback) {
  return rt::call_method(result, SORVEX_STR("get"), {py::str(key), fallback});
}

// One chunk per search result, in the response's order.
py::object chunks_of(const py::object& response) {
  py::handle chunk_class = SORVEX_CACHED_ATTR("sorvex.domain.entities.chunk", "Chunk");
  py::str empty("");
  py::list chunks;
  py::object results = entry(response, "results", py::list());
  for (py::handle item : results) {
    py::object result = py::reinterpret_borrow<py::object>(item);
    py::object content = entry(result, "content", empty);
    py::object url = entry(result, "url", empty);
    py::object raw_score = entry(result, "score", py::float_(0.0));
    py::object score = py::reinterpret_steal<py::object>(PyNumber_Float(raw_score.ptr()));  // float(x)
    if (!score) throw py::error_already_set();
    py::dict metadata;
    metadata["title"] = entry(result, "title", empty);
    metadata["url"] = url;
    metadata["source"] = py::str("web");
    chunks.append(py::reinterpret_borrow<py::object>(chunk_class)(
        py::arg("id") = py::str(sorvex::core::uuid4()), py::arg("content") = content, py::arg("document_id") = url,
        py::arg("score") = score, py::arg("metadata") = metadata));
  }
  return chunks;
}

// client.search(query, max_results=top_k, search_depth=..., include_domains=...); kept out of the
// coroutine body, where GCC rejects the interned-name macros ("array used as initializer").
py::object start_search(const py::object& self, const py::object& query, const py::object& top_k) {
  py::object manager = py::module_::import(kModule).attr("_TavilyClientManager")();
  py::object client = rt::call_method(manager, SORVEX_STR("get"), {SORVEX_ATTR(self, "_api_key")});
  return rt::call_method(
      client, SORVEX_STR("search"),
      {query, top_k, SORVEX_ATTR(self, "_search_depth"), SORVEX_ATTR(self, "_include_domains")},
      SORVEX_KWNAMES("max_results", "search_depth", "include_domains"));
}

// The metadata filter is neither sent nor applied; top_k reaches the service only as max_results.
rt::Task<py::object> aretrieve(py::object self, py::object query, py::object top_k, py::object metadata_filter) {
  (void)metadata_filter;
  rt::Held<> result;
  rt::Held<> failure;
  try {
    rt::Held<> response = co_await rt::await_py(start_search(self, query, top_k));
    result = rt::make_ok(chunks_of(response));
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure) {
    if (!rt::is_ordinary(failure)) rt::throw_exception(failure);
    std::string message = "Tavily search failed: " + py::str(failure).cast<std::string>();
    co_return rt::make_err(rt::error_class("RetrievalError")(message));
  }
  co_return result;
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_retrievers_tavily_retriever, m) {
  py::dict manager;
  manager["_settings"] = py::dict();
  manager["get"] = rt::method("get", manager_get, py::arg("api_key"));
  kit::define_singleton(m, "_TavilyClientManager", kManagerDoc, manager);

  kit::Adapter(m, kit::adapters::TavilyRetriever, kRetrieverDoc)
      .init(init, py::arg("api_key") = py::str(""), py::arg("search_depth") = py::str("basic"),
            py::arg("include_domains") = py::none())
      .refuse_pickling()
      .task<retriever::aretrieve>(aretrieve)
      .define();
}
