// sorvex.infrastructure.vector_stores.qdrant: QdrantVectorStore, chunks with their vectors in one collection of
// a Qdrant server (or of an instance inside the process), through the client library's asynchronous client.
//
// The clients are shared by every store of the process through _QdrantClientManager, a SingletonMeta class. An
// in-process instance (":memory:") holds the data and binds to no event loop, so one per (endpoint, key) pair,
// kept in the manager's class-level dict, serves every loop. A server's client is asynchronous and its
// connection pool belongs to the loop it first ran on, so each running loop keeps one per pair, made on first
// use in that loop and closed with it (kit::loop_client). An in-process instance is not safe
// to call from several threads at once, so the operations on one take its call lock (common.hpp call_lock).
// The client library is imported when a store is made and when an operation needs its model classes, never
// when this module loads.
#include <optional>

#include "runtime/fields.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/clients.hpp"
#include "sorvex/infrastructure/vector_stores/common.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {
using sorvex::rt::truthy;
using sorvex::rt::equal;

constexpr const char* kModule = "sorvex.infrastructure.vector_stores.qdrant";
constexpr const char* kDefaultUrl = "http://localhost:6333";

constexpr const char* kManagerDoc =
    "Process-wide cache of Qdrant clients: one in-process instance per (\":memory:\", api_key) pair, and one\n"
    "server client per (url, api_key) pair and running event loop (kept by the loop, closed with it).\n"
    "SRP: create and share clients.\n"
    "Pattern: Singleton (SingletonMeta).";

constexpr const char* kStoreDoc =
    "Vector store over one Qdrant collection, on a server or in process (url \":memory:\").\n"
    "The collection is created on the first write, sized by that write unless vector_size is set.\n"
    "SRP: upsert, search and delete chunks. Does NOT embed.\n"
    "Pattern: Adapter (a VectorStoreAdapter).";

// ---- small helpers (plain functions: coroutine bodies never build argument lists themselves) -------------

py::object models() { return py::module_::import("qdrant_client.models"); }



Py_ssize_t length(py::handle obj) {
  Py_ssize_t n = PyObject_Length(obj.ptr());
  if (n < 0) throw py::error_already_set();
  return n;
}

py::handle vector_store_family() { return sorvex::contracts::family_class(sorvex::contracts::Family::vector_store); }
py::object vector_store_error(py::handle message) { return vector_store_family()(message); }

// Err(VectorStoreError(str(exc))) for an ordinary error; anything else (cancellation, interrupts) goes on.
py::object err_of(const py::object& exc) { return rt::err_from(exc, vector_store_family()); }

// `value` when it is not empty, else os.environ.get(variable, fallback). The environment is read every time.
py::object resolve(const py::object& value, const char* variable, py::handle fallback) {
  if (truthy(value)) return value;
  return rt::call_method(SORVEX_CACHED_ATTR("os", "environ"), SORVEX_STR("get"), {py::str(variable), fallback});
}

// ---- the client manager ------------------------------------------------------------------------------------

bool in_process(const py::object& url) { return PyUnicode_Check(url.ptr()) && equal(url, SORVEX_STR(":memory:")); }

py::object build_client(const py::object& url, const py::object& api_key) {
  py::module_ library = kit::client_library(kit::adapters::QdrantVectorStore);
  py::object client_class = library.attr("AsyncQdrantClient");
  if (in_process(url)) {
    return client_class(py::arg("location") = url);  // the key is not passed to an in-process instance
  }
  py::object key = truthy(api_key) ? api_key : py::object(py::none());
  // The REST side's HTTP client takes the process's shared TLS context: a client per event loop costs no
  // reload of the certificate authorities.
  return client_class(py::arg("url") = url, py::arg("api_key") = key, py::arg("verify") = kit::tls_context("httpx"));
}

// The client for (url, api_key) exactly as given: the pair's in-process instance, built and cached on the first
// request for the pair; or, for a server, the pair's client for the running event loop, built on the first
// request in that loop and kept by the loop under (manager, url, api_key) (asking outside a running loop is a
// RuntimeError).
py::object manager_get(py::object self, py::object url, py::object api_key) {
  py::tuple key = py::make_tuple(url, api_key);
  auto build = [&] { return build_client(url, api_key); };
  if (in_process(url)) return sorvex::stores::shared_client(self, "_clients", key, build);
  return kit::loop_client(py::make_tuple(self, url, api_key), build);
}

// ---- the store -----------------------------------------------------------------------------------------

void store_init(py::object self, py::object collection, py::object url, py::object api_key, py::object distance,
                py::object vector_size, py::kwargs ignored) {
  (void)ignored;
  py::module_ module = py::module_::import(kModule);  // DEFAULT_URL is a setting: read when it is needed
  py::object endpoint = resolve(url, "QDRANT_URL", module.attr("DEFAULT_URL"));
  py::object key = resolve(api_key, "QDRANT_API_KEY", py::str(""));
  self.attr("_collection") = collection;
  self.attr("_url") = endpoint;
  self.attr("_api_key") = key;
  if (in_process(endpoint)) {  // the instance that holds the data: the same for every loop
    py::object manager = module.attr("_QdrantClientManager")();
    self.attr("_client") = rt::call_method(manager, SORVEX_STR("get"), {endpoint, key});
    self.attr("_call_lock") = sorvex::stores::call_lock(manager, py::make_tuple(endpoint, key));
  } else {  // each running loop gets its own client at its first operation (client_of)
    kit::client_library(kit::adapters::QdrantVectorStore);
    self.attr("_client") = py::none();
    self.attr("_call_lock") = py::none();
  }
  self.attr("_distance") = distance.attr("lower")();
  self.attr("_vector_size") = vector_size;
  self.attr("_ensured") = py::bool_(false);
}

// The client an operation uses: `_client` when it is set (an in-process instance, which serves every loop), else
// the manager's client for the store's server and the running event loop.
py::object client_of(const py::object& self) {
  py::object client = SORVEX_ATTR(self, "_client");
  if (!client.is_none()) return client;
  py::object manager = py::module_::import(kModule).attr("_QdrantClientManager")();
  return rt::call_method(manager, SORVEX_STR("get"), {SORVEX_ATTR(self, "_url"), SORVEX_ATTR(self, "_api_key")});
}

// The lock an operation holds throughout: the in-process instance's call lock, or an empty object (a server's
// client needs none). Read from the store, which may be told to use another lock or none.
py::object call_lock_of(const py::object& self) {
  py::object lock = SORVEX_ATTR(self, "_call_lock");
  return lock.is_none() ? py::object() : lock;
}

// client.collection_exists(name)
py::object call_collection_exists(const py::object& client, const py::object& name) {
  return rt::call_method(client, SORVEX_STR("collection_exists"), {name});
}

// True when any element of listing.collections has the name `name` (stops at the first).
bool listed(const py::object& listing, const py::object& name) {
  for (py::handle entry : listing.attr("collections")) {
    if (equal(entry.attr("name"), name)) return true;
  }
  return false;
}

// client.create_collection(collection_name=..., vectors_config=VectorParams(size=..., distance=...))
py::object call_create_collection(const py::object& self, const py::object& vector_size) {
  py::object m = models();
  py::object distances = m.attr("Distance");
  py::dict table;
  table["cosine"] = distances.attr("COSINE");
  table["dot"] = distances.attr("DOT");
  table["euclid"] = distances.attr("EUCLID");
  table["manhattan"] = distances.attr("MANHATTAN");
  py::object distance = table.attr("get")(self.attr("_distance"), distances.attr("COSINE"));
  py::object fixed = self.attr("_vector_size");
  int nonzero = PyObject_RichCompareBool(fixed.ptr(), py::int_(0).ptr(), Py_NE);
  if (nonzero < 0) throw py::error_already_set();
  py::object size = nonzero ? fixed : vector_size;
  py::object params = m.attr("VectorParams")(py::arg("size") = size, py::arg("distance") = distance);
  return rt::call_method(client_of(self), SORVEX_STR("create_collection"), {self.attr("_collection"), params},
                         SORVEX_KWNAMES("collection_name", "vectors_config"));
}

// Finds or creates the collection once per store instance; raises on failure (the caller reports it).
rt::Task<py::object> ensure_collection(py::object self, py::object vector_size) {
  if (truthy(SORVEX_ATTR(self, "_ensured"))) co_return py::none();
  models();  // the model classes are needed to create it; a missing library fails here, before any call
  rt::Held<> client = client_of(self);
  rt::Held<> name = SORVEX_ATTR(self, "_collection");
  bool exists = false;
  bool missing_operation = false;
  try {
    exists = truthy(co_await rt::await_py(call_collection_exists(client, name)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    missing_operation = true;  // an older client, or one that offers no such check
  }
  if (missing_operation) {
    py::object asking = client.attr("get_collections")();
    rt::Held<> listing = co_await rt::await_py(std::move(asking));
    exists = listed(listing, name);
  }
  if (!exists) co_await rt::await_py(call_create_collection(self, vector_size));
  self.attr(SORVEX_STR("_ensured")) = py::bool_(true);
  co_return py::none();
}

// `item` as a (key, value) pair of a mapping's items(); a mapping whose items() gives anything else is refused.
py::tuple pair_of(py::handle item) {
  if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
    throw py::type_error(std::string("items() gave ") + Py_TYPE(item.ptr())->tp_name + ", not a (key, value) pair.");
  }
  return py::reinterpret_borrow<py::tuple>(item);
}

// One FieldCondition(key=k, match=MatchValue(value=v)) per entry of `conditions`, in its order.
py::list conditions_of(py::handle conditions, const py::object& field_condition, const py::object& match_value) {
  py::list out;
  for (py::handle item : conditions.attr("items")()) {
    py::tuple pair = pair_of(item);
    py::object match = match_value(py::arg("value") = pair[1]);
    out.append(field_condition(py::arg("key") = pair[0], py::arg("match") = match));
  }
  return out;
}

// MetadataFilter → the client library's Filter; None when there is no condition at all.
py::object build_filter(py::object self, py::object metadata_filter) {
  (void)self;
  if (metadata_filter.is_none()) return py::none();
  py::object m = models();
  py::object field_condition = m.attr("FieldCondition");
  py::object match_value = m.attr("MatchValue");
  py::list must = conditions_of(metadata_filter.attr("must"), field_condition, match_value);
  py::list should = conditions_of(metadata_filter.attr("should"), field_condition, match_value);
  py::list must_not = conditions_of(metadata_filter.attr("must_not"), field_condition, match_value);
  if (must.empty() && should.empty() && must_not.empty()) return py::none();
  auto or_none = [](const py::list& l) { return l.empty() ? py::object(py::none()) : py::object(l); };
  return m.attr("Filter")(py::arg("must") = or_none(must), py::arg("should") = or_none(should),
                          py::arg("must_not") = or_none(must_not));
}

// client.query_points(collection_name=..., query=embedding, limit=top_k, query_filter=..., with_payload=True)
py::object query(const py::object& self, const py::object& embedding, const py::object& top_k,
                 const py::object& metadata_filter) {
  py::object query_filter = rt::call_method(self, SORVEX_STR("_build_qdrant_filter"), {metadata_filter});
  return rt::call_method(client_of(self), SORVEX_STR("query_points"),
                         {SORVEX_ATTR(self, "_collection"), embedding, top_k, query_filter, Py_True},
                         SORVEX_KWNAMES("collection_name", "query", "limit", "query_filter", "with_payload"));
}

// The hits of a query response as Chunks, in the order the service returned them.
py::list chunks_of(const py::object& response) {
  py::handle chunk_class = SORVEX_CACHED_ATTR("sorvex.domain.entities.chunk", "Chunk");
  py::str empty("");
  py::list out;
  for (py::handle hit : SORVEX_ATTR(response, "points")) {
    py::object payload = SORVEX_ATTR(hit, "payload");
    py::object get = SORVEX_ATTR(payload, "get");
    py::object content = get(SORVEX_STR("content"), empty);
    py::object document_id = get(SORVEX_STR("document_id"), empty);
    py::dict metadata;
    for (py::handle item : SORVEX_ATTR(payload, "items")()) {
      py::tuple pair = pair_of(item);
      py::handle key = pair[0];
      if (PyUnicode_Check(key.ptr()) &&
          (equal(key, SORVEX_STR("content")) || equal(key, SORVEX_STR("document_id")))) {
        continue;
      }
      metadata[key] = pair[1];
    }
    out.append(rt::fast_record(chunk_class, {{SORVEX_STR("id"), py::str(SORVEX_ATTR(hit, "id"))},
                                             {SORVEX_STR("content"), content},
                                             {SORVEX_STR("document_id"), document_id},
                                             {SORVEX_STR("score"), SORVEX_ATTR(hit, "score")},
                                             {SORVEX_STR("metadata"), metadata}}));
  }
  return out;
}

rt::Task<py::object> search_body(py::object self, py::object embedding, py::object top_k, py::object metadata_filter) {
  if (sorvex::stores::asks_for_nothing(top_k)) co_return rt::make_ok(py::list());  // the engine refuses a limit of 0
  rt::Held<> response = co_await rt::await_py(query(self, embedding, top_k, metadata_filter));
  co_return rt::make_ok(chunks_of(response));
}

rt::Task<py::object> similarity_search(py::object self, py::object embedding, py::object top_k,
                                       py::object metadata_filter) {
  std::optional<sorvex::stores::LockGuard> hold;
  rt::Held<> result, failure;
  try {
    if (rt::Held<> lock = call_lock_of(self)) hold.emplace(lock);
    result = co_await search_body(self, embedding, top_k, metadata_filter);
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure) co_return err_of(failure);
  co_return result;
}

// The whole batch as one list of PointStruct(id=chunk.id, vector=embedding, payload=...).
py::list points_of(const py::tuple& chunks, const py::tuple& embeddings) {
  py::object point_struct = models().attr("PointStruct");
  py::list points;
  for (size_t i = 0; i < chunks.size(); ++i) {
    py::handle chunk = chunks[i];
    points.append(point_struct(py::arg("id") = SORVEX_ATTR(chunk, "id"), py::arg("vector") = embeddings[i],
                               py::arg("payload") = sorvex::stores::record_fields(chunk)));
  }
  return points;
}

py::list ids_of(const py::tuple& chunks) {
  py::list ids;
  for (py::handle chunk : chunks) ids.append(SORVEX_ATTR(chunk, "id"));
  return ids;
}

// A batch whose counts differ cannot be paired safely: nothing is written and the caller hears why.
py::object count_mismatch(size_t chunks, size_t embeddings) {
  std::string text = "Got " + std::to_string(embeddings) + " embeddings for " + std::to_string(chunks) + " chunks.";
  return rt::make_err(vector_store_error(py::str(text)));
}

py::object ensure_call(const py::object& self, const py::tuple& embeddings) {
  py::object first_size = py::int_(length(embeddings[0]));
  return rt::call_method(self, SORVEX_STR("_ensure_collection"), {first_size});
}

py::object upsert_call(const py::object& self, const py::list& points) {
  return rt::call_method(client_of(self), SORVEX_STR("upsert"),
                         {SORVEX_ATTR(self, "_collection"), points}, SORVEX_KWNAMES("collection_name", "points"));
}

// The items of any iterable as they are now. The batch is read from these snapshots only: the caller's
// lists may change while the call awaits the service, or while a chunk's property runs.
py::tuple snapshot_of(const py::object& items) {
  PyObject* tuple = PySequence_Tuple(items.ptr());
  if (tuple == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(tuple);
}

rt::Task<py::object> add_body(py::object self, py::object chunks_in, py::object embeddings_in) {
  rt::Held<py::tuple> chunks = snapshot_of(chunks_in);
  rt::Held<py::tuple> embeddings = snapshot_of(embeddings_in);
  if (chunks.size() != embeddings.size()) co_return count_mismatch(chunks.size(), embeddings.size());
  if (embeddings.empty()) co_return rt::make_ok(py::list());
  co_await rt::await_py(ensure_call(self, embeddings));
  rt::Held<py::list> points = points_of(chunks, embeddings);
  co_await rt::await_py(upsert_call(self, points));
  co_return rt::make_ok(ids_of(chunks));
}

rt::Task<py::object> add_chunks(py::object self, py::object chunks, py::object embeddings) {
  std::optional<sorvex::stores::LockGuard> hold;
  rt::Held<> result, failure;
  try {
    if (rt::Held<> lock = call_lock_of(self)) hold.emplace(lock);
    result = co_await add_body(self, chunks, embeddings);
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure) co_return err_of(failure);
  co_return result;
}

py::object delete_call(const py::object& self, const py::object& ids) {
  py::object selector = models().attr("PointIdsList")(py::arg("points") = ids);
  return rt::call_method(client_of(self), SORVEX_STR("delete"),
                         {SORVEX_ATTR(self, "_collection"), selector},
                         SORVEX_KWNAMES("collection_name", "points_selector"));
}

rt::Task<py::object> delete_body(py::object self, py::object ids) {
  if (PyObject_Length(ids.ptr()) == 0) co_return rt::make_ok(py::none());  // the engine refuses an empty delete
  if (PyErr_Occurred()) throw py::error_already_set();
  co_await rt::await_py(delete_call(self, ids));
  co_return rt::make_ok(py::none());
}

rt::Task<py::object> delete_points(py::object self, py::object ids) {
  std::optional<sorvex::stores::LockGuard> hold;
  rt::Held<> result, failure;
  try {
    if (rt::Held<> lock = call_lock_of(self)) hold.emplace(lock);
    result = co_await delete_body(self, ids);
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure) co_return err_of(failure);
  co_return result;
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_vector_stores_qdrant, m) {
  namespace vs = sorvex::contracts::vector_store;
  m.attr("DEFAULT_URL") = py::str(kDefaultUrl);

  sorvex::stores::define_client_manager(m, "_QdrantClientManager", kManagerDoc, "_clients",
                                        sorvex::stores::CacheHome::on_class,
                                        rt::method("get", manager_get, py::arg("url"), py::arg("api_key")));

  kit::Adapter store(m, kit::adapters::QdrantVectorStore, kStoreDoc);
  store.refuse_pickling()  // it keeps the api key to make each loop's client
      .init(store_init, py::arg("collection"), py::arg("url") = py::str(""), py::arg("api_key") = py::str(""),
            py::arg("distance") = py::str("cosine"), py::arg("vector_size") = py::int_(0))
      .task<vs::asimilarity_search>(similarity_search)
      .task<vs::aadd_chunks>(add_chunks)
      .task<vs::adelete>([](py::object self, py::object ids) {
        sorvex::stores::refuse_text_ids(ids);
        return delete_points(std::move(self), std::move(ids));
      })
      .method(
          "_ensure_collection",
          [](py::object self, py::object vector_size) {
            return rt::to_coroutine(ensure_collection(std::move(self), std::move(vector_size)),
                                    "QdrantVectorStore._ensure_collection");
          },
          py::arg("vector_size"))
      .method("_build_qdrant_filter", build_filter, py::arg("metadata_filter"))
      .define();
}
