// sorvex.infrastructure.retrievers.tavily_retriever: TavilyRetriever, fresh chunks from the Tavily web
// search service, one search per call; and _TavilyClientManager, which makes the clients: one per API key for
// the process, each sending through the running event loop's connection pool. Nothing in the library imports
// this module: importing it registers "tavily" in the retriever registry.
#include <string>
#include <utility>

#include "core/uuid.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/fields.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/clients.hpp"

namespace rt = sorvex::rt;
namespace kit = sorvex::kit;
namespace retriever = sorvex::contracts::retriever;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kModule = "sorvex.infrastructure.retrievers.tavily_retriever";
constexpr const char* kRetrieverDoc = "Retrieves fresh chunks from the web via the Tavily Search API.";
constexpr const char* kManagerDoc =
    "One Tavily client per api_key, shared across all retriever instances.";

// ---- the client manager ------------------------------------------------------------------------------------

// The client for `api_key` exactly as given (the empty text too), made on the key's first use and kept in
// `_clients` for the process (by setdefault: what another thread stored meanwhile wins). It is built once, with
// the key as it is (the empty text: no key, never one read from the environment later) and an HTTP client of
// ours sending through the running event loop's pool (clients.hpp), so it serves every loop; the library reads
// its project and organisation variables (TAVILY_PROJECT, TAVILY_ORG_ID) then, and its proxy variables
// (TAVILY_HTTP_PROXY, TAVILY_HTTPS_PROXY, which it reads only for an HTTP client of its own) are fixed into the
// pools' settings then, over the standard ones. Without a key, the client is marked as the library marks its own
// keyless client. A failed import or construction keeps nothing.
py::object manager_get(py::object self, py::object api_key) {
  py::dict clients = kit::dict_attribute(self, "_clients");
  PyObject* found = PyDict_GetItemWithError(clients.ptr(), api_key.ptr());
  if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object client_class = kit::client_library(kit::adapters::TavilyRetriever).attr("AsyncTavilyClient");
  py::module_ httpx = py::module_::import("httpx");
  py::handle environ = SORVEX_CACHED_ATTR("os", "environ");
  py::dict proxies;
  for (auto [scheme, variable] : {std::pair{"http://", "TAVILY_HTTP_PROXY"}, std::pair{"https://", "TAVILY_HTTPS_PROXY"}}) {
    py::object proxy = rt::call_method(environ, SORVEX_STR("get"), {py::str(variable), py::str("")});
    if (rt::given(proxy)) proxies[py::str(scheme)] = proxy;
  }
  py::dict http_args;
  if (!rt::given(api_key)) {
    py::dict headers;
    headers["X-Tavily-Access-Mode"] = py::str("keyless");
    headers["X-Client-Source"] = py::str("tavily-python-keyless");
    http_args["headers"] = headers;
  }
  py::dict args;
  args["api_key"] = rt::given(api_key) ? api_key : py::object(py::str(""));
  args["client"] = kit::loop_http_client(httpx.attr("AsyncClient"), kit::default_limits(httpx), http_args, proxies);
  PyObject* made = PyObject_Call(client_class.ptr(), py::tuple().ptr(), args.ptr());
  if (made == nullptr) throw py::error_already_set();
  py::object client = py::reinterpret_steal<py::object>(made);
  PyObject* stored = PyDict_SetDefault(clients.ptr(), api_key.ptr(), client.ptr());
  if (stored == nullptr) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(stored);
}

// ---- the retriever -------------------------------------------------------------------------------------------

// The key: `api_key` when given, else TAVILY_API_KEY as set now, else the empty text; the client is the
// manager's for that key. Further keywords are accepted and ignored.
void init(py::object self, py::object api_key, py::object search_depth, py::object include_domains, py::kwargs) {
  py::object key = rt::given(api_key)
                       ? api_key
                       : rt::call_method(SORVEX_CACHED_ATTR("os", "environ"), SORVEX_STR("get"),
                                         {py::str("TAVILY_API_KEY"), py::str("")});
  py::object manager = py::module_::import(kModule).attr("_TavilyClientManager")();
  self.attr("_client") = rt::call_method(manager, SORVEX_STR("get"), {key});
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
  return rt::call_method(
      SORVEX_ATTR(self, "_client"), SORVEX_STR("search"),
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
  manager["_clients"] = py::dict();
  manager["get"] = rt::method("get", manager_get, py::arg("api_key"));
  kit::define_singleton(m, "_TavilyClientManager", kManagerDoc, manager);

  kit::Adapter(m, kit::adapters::TavilyRetriever, kRetrieverDoc)
      .init(init, py::arg("api_key") = py::str(""), py::arg("search_depth") = py::str("basic"),
            py::arg("include_domains") = py::none())
      .refuse_pickling()
      .task<retriever::aretrieve>(aretrieve)
      .define();
}
