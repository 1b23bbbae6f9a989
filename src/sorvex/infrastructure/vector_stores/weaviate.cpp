// sorvex.infrastructure.vector_stores.weaviate: WeaviateVectorStore, chunks as objects of one Weaviate collection,
// through the v4 client library (REST for writes, gRPC for searches).
//
// One connected client per (url, api key) is shared by every store of the process through
// _WeaviateClientManager, which closes them all at process exit. The client library is imported when the first
// client is built, never when this module loads. Every client call is synchronous and runs on the caller's loop
// thread.
//
// Searches send the filter as the client's own Filter objects, built from the MetadataFilter with each value
// keeping its type (5 and "5" are different conditions). The score of a hit is 1 - the cosine distance the
// server reports for the near-vector query. _build_weaviate_filter gives the same filter as a where-filter
// document (every value as text), for callers that speak the REST filter language.
//
// Object ids and the collection name are written into REST paths (/v1/objects/<collection>/<id>), so a path
// only ever receives an id's canonical UUID text (str(uuid.UUID(id)): hex digits and hyphens; a delete refuses
// an id that is no UUID) and the collection name must be a plain class name: an id such as
// "../../schema/Other" would otherwise reach another collection or the schema itself. A delete accepts every
// spelling of a UUID the write accepts (upper case, braces, no hyphens, urn:uuid:), as the server stores the
// object under the canonical text.
//
// Objects are inserted one by one and an id that exists is refused, so a write that fails part-way removes
// what it may have written before it returns the Err: the objects whose insert was confirmed, and the object
// whose insert failed without a refusal from the server (a lost reply, a dropped connection, a 5xx answer:
// the server may have stored it), unless that id existed before the call (asked once, before the first
// insert). The same batch can then be sent again. The removal is best effort: when it fails too, the Err
// names the ids that may be left; and it assumes no other writer of the same ids, whose object stored or
// replaced under one of them while the call ran would be removed too.
#include <cctype>

#include "runtime/modules.hpp"
#include "sorvex/infrastructure/vector_stores/common.hpp"

namespace rt = sorvex::rt;
namespace st = sorvex::stores;
namespace kit = sorvex::kit;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kModule = "sorvex.infrastructure.vector_stores.weaviate";
constexpr const char* kDefaultUrl = "http://localhost:8080";
constexpr const char* kLocalHost = "localhost";
constexpr int kGrpcPort = 50051;

constexpr const char* kManagerDoc =
    "Process-wide cache of connected Weaviate clients, one per (url, api_key) pair; closes them at exit.\n"
    "Pattern: Singleton (SingletonMeta).";

constexpr const char* kStoreDoc =
    "Vector store over one Weaviate collection (the collection must exist; the store never creates one).\n"
    "Objects keep the chunk's content and document id beside its metadata entries; object ids are the chunk\n"
    "ids, so they must be UUIDs (a delete refuses any other id). A write that fails removes what it may have\n"
    "written (best effort: if that fails too, the Err names the ids that may be left).\n"
    "A hit's score is 1 - the cosine distance the server reports.\n"
    "An empty url means the local server (http://localhost:8080, gRPC 50051); a url needs http:// or https://.\n"
    "Pattern: Adapter.";

// ---- the client manager ------------------------------------------------------------------------------

// (host, port, secure) of an http(s) URL; the empty URL is the default local endpoint.
py::tuple endpoint_of(py::object url) {
  if (!PyUnicode_Check(url.ptr())) throw py::type_error("url must be a str");
  if (!rt::given(url)) url = py::module_::import(kModule).attr("DEFAULT_URL");
  py::object parts = SORVEX_CACHED_ATTR("urllib.parse", "urlsplit")(url);
  std::string scheme = py::str(parts.attr("scheme")).attr("lower")().cast<std::string>();
  if (scheme != "http" && scheme != "https") {
    throw py::value_error("Weaviate url " + py::repr(url).cast<std::string>() +
                          " must start with http:// or https://");
  }
  bool secure = scheme == "https";
  py::object host = parts.attr("hostname");  // lower case already
  if (host.is_none() || !rt::truthy(host)) host = py::str(kLocalHost);
  py::object port = parts.attr("port");  // a port that is no number from 0 to 65535 raises ValueError here
  if (port.is_none() || !rt::truthy(port)) port = py::int_(secure ? 443 : 80);
  return py::make_tuple(host, port, py::bool_(secure));
}

py::object connect(const py::object& url, const py::object& api_key) {
  py::module_ weaviate = kit::client_library(kit::adapters::WeaviateVectorStore);
  py::object credentials = py::none();
  if (rt::given(api_key)) credentials = py::module_::import("weaviate.auth").attr("AuthApiKey")(api_key);
  py::tuple endpoint = endpoint_of(url);
  return weaviate.attr("connect_to_custom")(
      py::arg("http_host") = endpoint[0], py::arg("http_port") = endpoint[1], py::arg("http_secure") = endpoint[2],
      py::arg("grpc_host") = endpoint[0], py::arg("grpc_port") = kGrpcPort, py::arg("grpc_secure") = endpoint[2],
      py::arg("auth_credentials") = credentials);
}

py::object manager_get(py::object self, py::object url, py::object api_key) {
  return st::shared_client(self, "_clients", py::make_tuple(url, api_key), [&] { return connect(url, api_key); });
}

// ---- filters ---------------------------------------------------------------------------------------------

py::dict where_condition(const py::object& key, const char* op, const py::object& value) {
  py::dict out;
  py::list path;
  path.append(key);
  out["path"] = path;
  out["operator"] = op;
  out["valueText"] = st::text_form(value);
  return out;
}

py::dict where_group(const char* op, const py::list& operands) {
  py::dict out;
  out["operator"] = op;
  out["operands"] = operands;
  return out;
}

// The where-filter document: Equal / NotEqual conditions, the should entries as one Or group, And over all.
py::object build_where(py::object f) {
  if (f.is_none()) return py::none();
  py::list operands;
  for (auto& [k, v] : st::entries(f.attr("must"))) operands.append(where_condition(k, "Equal", v));
  for (auto& [k, v] : st::entries(f.attr("must_not"))) operands.append(where_condition(k, "NotEqual", v));
  auto should = st::entries(f.attr("should"));
  if (!should.empty()) {
    py::list alternatives;
    for (auto& [k, v] : should) alternatives.append(where_condition(k, "Equal", v));
    operands.append(where_group("Or", alternatives));
  }
  if (operands.empty()) return py::none();
  if (operands.size() == 1) return operands[0];
  return where_group("And", operands);
}

// The same tree as the client's Filter objects, values keeping their types; None when there is no condition.
py::object client_filter(const py::object& f) {
  py::object filter_class = py::module_::import("weaviate.classes.query").attr("Filter");
  auto by = [&](const py::object& key) { return filter_class.attr("by_property")(key); };
  py::list operands;
  for (auto& [k, v] : st::entries(f.attr("must"))) operands.append(by(k).attr("equal")(v));
  for (auto& [k, v] : st::entries(f.attr("must_not"))) operands.append(by(k).attr("not_equal")(v));
  auto should = st::entries(f.attr("should"));
  if (should.size() == 1) {
    operands.append(by(should[0].first).attr("equal")(should[0].second));
  } else if (!should.empty()) {
    py::list alternatives;
    for (auto& [k, v] : should) alternatives.append(by(k).attr("equal")(v));
    operands.append(filter_class.attr("any_of")(alternatives));
  }
  if (operands.empty()) return py::none();
  if (operands.size() == 1) return operands[0];
  return filter_class.attr("all_of")(operands);
}

// ---- names written into paths ---------------------------------------------------------------------------

// The collection name as an exact str, refused unless it is a class name (an ASCII letter, then ASCII letters,
// digits and underscores; the client capitalises the first letter).
py::str checked_collection(py::handle name) {
  if (!PyUnicode_Check(name.ptr())) {
    throw py::type_error(std::string("a Weaviate collection name must be a str, not ") + Py_TYPE(name.ptr())->tp_name);
  }
  std::string text = name.cast<std::string>();
  bool plain = !text.empty() && std::isalpha(static_cast<unsigned char>(text[0]));
  for (char c : text) {
    plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_') && static_cast<unsigned char>(c) < 128;
  }
  if (!plain) {
    throw py::value_error("Weaviate collection name " + py::repr(name).cast<std::string>() +
                          " must be a letter followed by letters, digits and underscores");
  }
  return py::str(text);
}

// The canonical text of an object id (what str(uuid.UUID(id)) gives: 36 characters of lower-case hex digits and
// hyphens), or an empty object when the id is not a UUID. A uuid.UUID itself gives its text; a str may spell the
// UUID in any form uuid.UUID reads (upper case, braces, no hyphens, a urn:uuid: prefix), as the write's client
// accepts it and the server stores it under the canonical text. A str subclass is read as its plain text (none
// of its methods run), and what is returned is a new exact str.
py::object canonical_uuid(py::handle id) {
  py::handle uuid_class = SORVEX_CACHED_ATTR("uuid", "UUID");
  if (Py_TYPE(id.ptr()) == reinterpret_cast<PyTypeObject*>(uuid_class.ptr())) return st::text_form(id);
  if (!PyUnicode_Check(id.ptr())) return py::object();
  py::object text = py::reinterpret_steal<py::object>(PyUnicode_FromObject(id.ptr()));  // an exact str
  if (!text) throw py::error_already_set();
  try {
    return st::text_form(uuid_class(text));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return py::object();
  }
}

// ---- the store -----------------------------------------------------------------------------------------

void store_init(py::object self, py::object collection, py::object url, py::object api_key, py::kwargs ignored) {
  (void)ignored;
  checked_collection(collection);  // before any client is made
  py::object manager = py::module_::import(kModule).attr("_WeaviateClientManager")();
  self.attr("_client") = rt::call_method(manager, SORVEX_STR("get"), {url, api_key});
  self.attr("_collection_name") = collection;
}

py::object collection_of(py::object self) {
  py::str name = checked_collection(self.attr("_collection_name"));
  return self.attr("_client").attr("collections").attr("get")(name);
}

py::object search(const py::object& self, const py::tuple& args) {
  py::object embedding = args[0], top_k = args[1], metadata_filter = args[2];
  py::object metadata_query = py::module_::import("weaviate.classes.query").attr("MetadataQuery");
  py::object handle = rt::call_method(self, SORVEX_STR("_collection"), {});
  if (st::asks_for_nothing(top_k)) return rt::make_ok(py::list());
  py::dict kwargs;
  kwargs["near_vector"] = embedding;
  kwargs["limit"] = top_k;
  kwargs["return_metadata"] = metadata_query(py::arg("score") = true, py::arg("distance") = true);
  if (!metadata_filter.is_none()) kwargs["filters"] = client_filter(metadata_filter);
  py::object response = handle.attr("query").attr("near_vector")(**kwargs);
  py::str empty(""), content_key("content"), document_key("document_id");
  py::list chunks;
  for (py::handle object : st::snapshot(response.attr("objects"))) {
    py::object properties = object.attr("properties");
    py::object get = properties.attr("get");
    py::dict rest;
    for (auto& [k, v] : st::entries(properties)) {
      if (PyUnicode_Check(k.ptr()) && (rt::equal(k, content_key) || rt::equal(k, document_key))) continue;
      rest[k] = v;
    }
    py::object metadata = object.attr("metadata");
    py::object distance = metadata.attr("distance");
    py::object score;
    if (!distance.is_none()) {
      score = py::float_(1.0) - distance;
    } else {
      py::object reported = metadata.attr("score");
      score = reported.is_none() ? py::object(py::float_(0.0)) : reported;
    }
    chunks.append(st::make_chunk(st::text_form(object.attr("uuid")), get(content_key, empty),
                                 get(document_key, empty), score, rest));
  }
  return rt::make_ok(chunks);
}

// The ids of the batch that are stored already, as canonical texts: asked by id, in slices, before the write
// sends anything. Ids that are no UUIDs are left out (their insert is refused).
constexpr size_t kPresenceSlice = 1000;

py::set stored_before(const py::object& handle, const std::vector<py::object>& canonical) {
  py::list wanted;
  py::set seen;
  for (const py::object& id : canonical) {
    if (id && !seen.contains(id)) {
      seen.add(id);
      wanted.append(id);
    }
  }
  py::set found;
  if (wanted.empty()) return found;
  py::object by_id = py::module_::import("weaviate.classes.query").attr("Filter").attr("by_id");
  py::object fetch = handle.attr("query").attr("fetch_objects");
  Py_ssize_t total = py::len(wanted), step = static_cast<Py_ssize_t>(kPresenceSlice);
  for (Py_ssize_t start = 0; start < total; start += step) {
    py::list part = wanted[py::slice(start, std::min(start + step, total), 1)];
    py::object response = fetch(py::arg("filters") = by_id().attr("contains_any")(part),
                                py::arg("limit") = py::len(part), py::arg("return_properties") = py::list());
    for (py::handle object : st::snapshot(response.attr("objects"))) found.add(st::text_form(object.attr("uuid")));
  }
  return found;
}

// Whether a failed insert may still have stored its object: anything but an answer of the server with a
// status below 500 (a refusal: the id exists, the object is invalid, the key is wrong). A lost reply, a dropped
// connection, a timeout or a 5xx answer leave it open.
bool may_have_stored(const py::object& failure) {
  py::handle refused = SORVEX_CACHED_ATTR("weaviate.exceptions", "UnexpectedStatusCodeError");
  if (!rt::instance_of(failure, refused.ptr())) return true;
  py::object status = py::getattr(failure, "status_code", py::none());
  if (!PyLong_Check(status.ptr())) return true;
  long code = PyLong_AsLong(status.ptr());
  if (code == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return true;
  }
  return code >= 500;
}

py::object add(const py::object& self, const py::tuple& args) {
  py::tuple chunks = st::snapshot(args[0]);
  py::tuple embeddings = st::snapshot(args[1]);
  if (py::object refused = st::count_mismatch(chunks.size(), embeddings.size())) return refused;
  std::vector<std::pair<py::object, py::dict>> objects;  // (id, properties), all made before anything is sent
  std::vector<py::object> canonical;                    // each id's canonical text, empty when it is no UUID
  objects.reserve(chunks.size());
  canonical.reserve(chunks.size());
  for (py::handle chunk : chunks) {
    objects.emplace_back(chunk.attr("id"), st::record_fields(chunk));
    canonical.push_back(canonical_uuid(objects.back().first));
  }
  py::object handle = rt::call_method(self, SORVEX_STR("_collection"), {});
  py::object data = handle.attr("data");
  if (objects.empty()) return rt::make_ok(py::list());
  py::set existed = stored_before(handle, canonical);
  py::list ids;  // the objects this call inserted, in order
  size_t i = 0;
  py::object failure;
  try {
    for (; i < objects.size(); ++i) {
      auto& [id, properties] = objects[i];
      py::object stored = rt::call_method(data, SORVEX_STR("insert"), {properties, embeddings[i], id},
                                          SORVEX_KWNAMES("properties", "vector", "uuid"));
      ids.append(st::text_form(stored));
    }
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (!failure) return rt::make_ok(ids);
  // Nothing of a failed write stays: the objects it inserted go, and so does the one whose insert failed when
  // the server may have stored it and it was not there before (its own earlier insert in this batch is
  // already among the confirmed ones). The write's own failure is what the caller hears; ids whose removal
  // failed too are named in it. An interrupt stops the removals and is raised.
  py::list removals(ids);
  const py::object& failed = canonical[i];
  if (failed && may_have_stored(failure) && !existed.contains(failed) && !ids.contains(failed)) removals.append(failed);
  py::list left;
  for (py::handle id : removals) {
    try {
      data.attr("delete_by_id")(id);
    } catch (py::error_already_set& e) {
      if (!rt::is_ordinary(e.value())) throw;
      left.append(id);
    }
  }
  if (left.empty() || !rt::is_ordinary(failure)) rt::throw_exception(failure);
  std::string text = py::str(failure).cast<std::string>();
  text += "; the write could not be undone, so these objects may be left: ";
  for (size_t n = 0; n < left.size(); ++n) text += (n ? ", " : "") + left[n].cast<std::string>();
  return rt::make_err(st::vector_store_error()(py::str(text)));
}

// Every id is checked before anything is sent: one that is no UUID is an Err naming it; the others are sent in
// their canonical text.
py::object remove(const py::object& self, const py::tuple& args) {
  py::tuple ids = st::snapshot(args[0]);
  py::list checked;
  for (py::handle id : ids) {
    py::object text = canonical_uuid(id);
    if (!text) {
      return rt::make_err(st::vector_store_error()(py::str("Chunk id " + py::repr(id).cast<std::string>() +
                                                           " is not a UUID; Weaviate object ids are UUIDs")));
    }
    checked.append(text);
  }
  py::object handle = rt::call_method(self, SORVEX_STR("_collection"), {});
  py::object data = handle.attr("data");
  for (py::handle id : checked) data.attr("delete_by_id")(id);
  return rt::make_ok(py::none());
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_vector_stores_weaviate, m) {
  m.attr("DEFAULT_URL") = py::str(kDefaultUrl);

  st::define_client_manager(m, "_WeaviateClientManager", kManagerDoc, "_clients",
                            st::CacheHome::on_instance_closed_at_exit,
                            rt::method("get", manager_get, py::arg("url"), py::arg("api_key")));

  kit::Adapter store(m, kit::adapters::WeaviateVectorStore, kStoreDoc);
  store.init(store_init, py::arg("collection"), py::arg("url") = py::str(kDefaultUrl), py::arg("api_key") = py::str(""));
  store.method("_collection", collection_of);
  store.refuse_pickling();  // its client holds the api key
  st::sync_operations(store, search, add, remove).define();
  rt::def(m, "_build_weaviate_filter", &build_where,
          "MetadataFilter -> a where-filter document (path / operator / valueText, And / Or groups), or None.",
          py::arg("f"));
  rt::def(m, "_endpoint", &endpoint_of,
          "(host, port, secure) that a url connects to; the empty url is the default local server.", py::arg("url"));
}
