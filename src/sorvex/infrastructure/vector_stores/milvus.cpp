// sorvex.infrastructure.vector_stores.milvus: MilvusVectorStore, chunks as records of one Milvus collection
// (a server, a hosted service, or a Milvus Lite file), through the client library's MilvusClient.
//
// The collection the store creates has a text (VARCHAR) primary key "id", so chunk ids are kept as given, a
// float vector "vector" of the store's dimension compared by cosine, and dynamic fields. A record holds the
// chunk's content, document id and its metadata as one JSON text ("metadata_json", what a search reads back);
// each metadata entry is also written as a dynamic field of its own name, so a filter on a metadata key finds
// it. A delete names its ids in a filter expression; an id holding a quote, a backslash or a control character is
// refused, so no id can change what the expression selects.
//
// One client per (uri, token) pair is shared by every store of the process through _MilvusClientManager, which
// closes them all at process exit. Every client call is synchronous and runs on the caller's loop thread.
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/vector_stores/common.hpp"

namespace rt = sorvex::rt;
namespace st = sorvex::stores;
namespace kit = sorvex::kit;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kModule = "sorvex.infrastructure.vector_stores.milvus";
constexpr const char* kDefaultUri = "http://localhost:19530";
// The longest VARCHAR Milvus allows: any chunk id fits.
constexpr int kIdLength = 65535;

constexpr const char* kManagerDoc =
    "Process-wide cache of Milvus clients, one per (uri, token) pair; closes them at process exit.\n"
    "Pattern: Singleton (SingletonMeta).";

constexpr const char* kStoreDoc =
    "Vector store over one Milvus collection (a server, a hosted service or a Milvus Lite file).\n"
    "The collection is created when missing, with a text primary key, cosine similarity and dynamic fields;\n"
    "metadata is stored as JSON and each entry also as a field of its own, so filters on metadata keys match.\n"
    "A hit's score is the similarity the service reports. Writes are upserts by chunk id.\n"
    "Pattern: Adapter.";

// ---- the client manager ------------------------------------------------------------------------------

py::object manager_get(py::object self, py::object uri, py::object token) {
  return st::shared_client(self, "_clients", py::make_tuple(uri, token), [&] {
    py::module_ pymilvus = kit::client_library(kit::adapters::MilvusVectorStore);
    py::object secret = rt::given(token) ? token : py::object(py::none());
    return pymilvus.attr("MilvusClient")(py::arg("uri") = uri, py::arg("token") = secret);
  });
}

// ---- filters ---------------------------------------------------------------------------------------------

bool plain_name(const std::string& key) {
  if (key.empty() || std::isdigit(static_cast<unsigned char>(key[0]))) return false;
  for (char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_') || static_cast<unsigned char>(c) > 127) return false;
  }
  return true;
}

std::string key_text(const py::object& key) {
  std::string text = PyUnicode_Check(key.ptr()) ? key.cast<std::string>() : std::string();
  if (!plain_name(text)) {
    throw py::value_error("Metadata filter key " + py::repr(key).cast<std::string>() +
                          " is not a plain name (ASCII letters, digits, underscores)");
  }
  return text;
}

// A text value in double quotes with backslashes and quotes escaped; anything else in its text form.
std::string value_text(const py::object& value) {
  if (!PyUnicode_Check(value.ptr())) return st::text_form(value).cast<std::string>();
  std::string raw = value.cast<std::string>(), out = "\"";
  for (char c : raw) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

py::str build_expr(py::object f) {
  if (f.is_none()) return py::str("");
  std::vector<std::string> parts;
  for (auto& [k, v] : st::entries(f.attr("must"))) parts.push_back(key_text(k) + " == " + value_text(v));
  for (auto& [k, v] : st::entries(f.attr("must_not"))) parts.push_back(key_text(k) + " != " + value_text(v));
  auto should = st::entries(f.attr("should"));
  if (!should.empty()) {
    std::string group = "(";
    for (size_t i = 0; i < should.size(); ++i) {
      group += (i ? " || " : "") + key_text(should[i].first) + " == " + value_text(should[i].second);
    }
    parts.push_back(group + ")");
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " && " : "") + parts[i];
  return py::str(out);
}

// ---- the store -----------------------------------------------------------------------------------------

void ensure_collection(py::object self) {
  py::object client = self.attr("_client");
  py::object name = self.attr("_collection");
  if (rt::truthy(client.attr("has_collection")(name))) {
    client.attr("load_collection")(name);  // a collection found on disk starts released; searches need it loaded
    return;
  }
  client.attr("create_collection")(py::arg("collection_name") = name, py::arg("dimension") = self.attr("_dim"),
                                   py::arg("primary_field_name") = "id", py::arg("id_type") = "string",
                                   py::arg("max_length") = kIdLength, py::arg("vector_field_name") = "vector",
                                   py::arg("metric_type") = "COSINE", py::arg("auto_id") = false,
                                   py::arg("enable_dynamic_field") = true);
}

void store_init(py::object self, py::object collection, py::object uri, py::object token, py::object dim,
                py::kwargs extra) {
  // The endpoint: `uri`; else a `url` keyword (what configuration passes to every store); else the setting.
  if (!rt::given(uri)) {
    py::object url = extra.contains("url") ? py::object(extra["url"]) : py::object(py::none());
    uri = rt::given(url) ? url : py::object(py::module_::import(kModule).attr("DEFAULT_URI"));
  }
  py::object manager = py::module_::import(kModule).attr("_MilvusClientManager")();
  self.attr("_client") = rt::call_method(manager, SORVEX_STR("get"), {uri, token});
  self.attr("_collection") = collection;
  self.attr("_dim") = dim;
  rt::call_method(self, SORVEX_STR("_ensure_collection"), {});
}

py::object search(const py::object& self, const py::tuple& args) {
  py::object embedding = args[0], top_k = args[1], metadata_filter = args[2];
  if (st::asks_for_nothing(top_k)) return rt::make_ok(py::list());
  py::str expr = build_expr(metadata_filter);
  py::list data;
  data.append(embedding);
  py::list fields;
  fields.append("content");
  fields.append("document_id");
  fields.append("metadata_json");
  py::object filter = PyUnicode_GET_LENGTH(expr.ptr()) ? py::object(expr) : py::object(py::none());
  py::object result = rt::call_method(self.attr("_client"), SORVEX_STR("search"),
                                      {self.attr("_collection"), data, top_k, filter, fields},
                                      SORVEX_KWNAMES("collection_name", "data", "limit", "filter", "output_fields"));
  py::handle loads = SORVEX_CACHED_ATTR("json", "loads");
  py::str empty("");
  py::list chunks;
  for (py::handle hit : st::snapshot(result[py::int_(0)])) {
    py::object entity = hit[py::str("entity")];
    py::object get = entity.attr("get");
    py::object metadata_json = get("metadata_json", py::none());
    py::object metadata = loads(metadata_json.is_none() ? py::str("{}") : metadata_json);
    chunks.append(st::make_chunk(st::text_form(hit[py::str("id")]), get("content", empty), get("document_id", empty),
                                 hit[py::str("distance")], metadata));
  }
  return rt::make_ok(chunks);
}

bool reserved(const py::object& key) {
  static const char* names[] = {"id", "vector", "content", "document_id", "metadata_json"};
  if (!PyUnicode_Check(key.ptr())) return true;  // only text keys can be fields
  for (const char* name : names) {
    if (PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0) return true;
  }
  return false;
}

py::dict record_of(py::handle chunk, py::handle vector) {
  py::object metadata = chunk.attr("metadata");
  if (!PyDict_Check(metadata.ptr())) throw py::type_error("a chunk's metadata must be a dict");
  py::dict record;
  record["id"] = chunk.attr("id");
  record["vector"] = vector;
  record["content"] = chunk.attr("content");
  record["document_id"] = chunk.attr("document_id");
  record["metadata_json"] = SORVEX_CACHED_ATTR("json", "dumps")(metadata);
  for (auto& [k, v] : st::entries(metadata)) {
    if (!reserved(k)) record[k] = v;  // a dynamic field, so filters on the key match
  }
  return record;
}

py::object add(const py::object& self, const py::tuple& args) {
  py::tuple chunks = st::snapshot(args[0]);
  py::tuple embeddings = st::snapshot(args[1]);
  if (py::object refused = st::count_mismatch(chunks.size(), embeddings.size())) return refused;
  py::list records, ids;
  for (size_t i = 0; i < chunks.size(); ++i) {
    records.append(record_of(chunks[i], embeddings[i]));
    ids.append(chunks[i].attr("id"));
  }
  if (!records.empty()) {
    rt::call_method(self.attr("_client"), SORVEX_STR("upsert"), {self.attr("_collection"), records},
                    SORVEX_KWNAMES("collection_name", "data"));
  }
  return rt::make_ok(ids);
}

// `id in ["a", "b"]`. An id is refused when it holds a double quote, a backslash or a control character,
// the characters that could end its text literal early: no id can widen a delete.
py::str delete_expr(const py::tuple& ids) {
  std::string expr = "id in [";
  for (size_t i = 0; i < ids.size(); ++i) {
    py::handle id = ids[i];
    if (!PyUnicode_Check(id.ptr())) throw py::type_error("chunk ids must be str, got " + py::repr(id).cast<std::string>());
    std::string text = id.cast<std::string>();
    for (char c : text) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
        throw py::value_error("Chunk id " + py::repr(id).cast<std::string>() +
                              " holds a quote, backslash or control character; Milvus deletes refuse it");
      }
    }
    expr += (i ? ", \"" : "\"") + text + "\"";
  }
  return py::str(expr + "]");
}

py::object remove(const py::object& self, const py::tuple& args) {
  py::tuple ids = st::snapshot(args[0]);
  py::str expr = delete_expr(ids);  // checks every id before anything is sent
  if (ids.empty()) return rt::make_ok(py::none());
  rt::call_method(self.attr("_client"), SORVEX_STR("delete"), {self.attr("_collection"), expr},
                  SORVEX_KWNAMES("collection_name", "filter"));
  return rt::make_ok(py::none());
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_vector_stores_milvus, m) {
  m.attr("DEFAULT_URI") = py::str(kDefaultUri);

  st::define_client_manager(m, "_MilvusClientManager", kManagerDoc, "_clients",
                            st::CacheHome::on_instance_closed_at_exit, rt::method("get", manager_get, py::arg("uri"), py::arg("token")));

  kit::Adapter store(m, kit::adapters::MilvusVectorStore, kStoreDoc);
  store.init(store_init, py::arg("collection"), py::arg("uri") = py::str(""), py::arg("token") = py::str(""),
             py::arg("dim") = py::int_(1536));
  store.method("_ensure_collection", ensure_collection);
  store.refuse_pickling();  // its client holds the token
  st::sync_operations(store, search, add, remove).define();
  rt::def(m, "_build_milvus_expr", &build_expr,
          "MetadataFilter -> a Milvus boolean expression; the empty text means no filter.", py::arg("f"));
}
