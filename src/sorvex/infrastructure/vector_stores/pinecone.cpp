// sorvex.infrastructure.vector_stores.pinecone: PineconeVectorStore, chunks as vector records in one namespace of
// a Pinecone index, through the client library's Pinecone client and its index handle.
//
// One index handle per (api key, index name) is shared by every store of the process through
// _PineconeIndexManager. The client library is imported when the first handle is built, never when this module
// loads. Every client call is synchronous and runs on the caller's loop thread.
#include "runtime/modules.hpp"
#include "sorvex/infrastructure/vector_stores/common.hpp"

namespace rt = sorvex::rt;
namespace st = sorvex::stores;
namespace kit = sorvex::kit;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kModule = "sorvex.infrastructure.vector_stores.pinecone";
constexpr const char* kManagerDoc =
    "Process-wide cache of Pinecone index handles, one per (api_key, index_name) pair.\n"
    "Pattern: Singleton (SingletonMeta).";

constexpr const char* kStoreDoc =
    "Vector store over one namespace of a Pinecone index. The index must exist; the store never creates one.\n"
    "Each record keeps the chunk's content and document id beside its metadata entries.\n"
    "Pattern: Adapter.";

// ---- the index manager -------------------------------------------------------------------------------

py::object manager_get(py::object self, py::object api_key, py::object index_name) {
  return st::shared_client(self, "_indexes", py::make_tuple(api_key, index_name), [&] {
    py::module_ pinecone = kit::client_library(kit::adapters::PineconeVectorStore);
    py::object client = pinecone.attr("Pinecone")(py::arg("api_key") = api_key);
    return client.attr("Index")(index_name);
  });
}

// ---- filters ---------------------------------------------------------------------------------------------

py::object build_filter(py::object f) { return st::operator_filter(f, false); }

// ---- the store -----------------------------------------------------------------------------------------

void store_init(py::object self, py::object index_name, py::object api_key, py::object namespace_,
                py::kwargs ignored) {
  (void)ignored;
  py::object manager = py::module_::import(kModule).attr("_PineconeIndexManager")();
  self.attr("_index") = rt::call_method(manager, SORVEX_STR("get"), {api_key, index_name});
  self.attr("_namespace") = namespace_;
}

py::object search(const py::object& self, const py::tuple& args) {
  py::object embedding = args[0], top_k = args[1], metadata_filter = args[2];
  py::object filter = py::module_::import(kModule).attr("_build_pinecone_filter")(metadata_filter);
  if (st::asks_for_nothing(top_k)) return rt::make_ok(py::list());  // the service accepts 1 and more only
  py::object response = rt::call_method(
      self.attr("_index"), SORVEX_STR("query"), {embedding, top_k, Py_True, self.attr("_namespace"), filter},
      SORVEX_KWNAMES("vector", "top_k", "include_metadata", "namespace", "filter"));
  py::str empty(""), content_key("content"), document_key("document_id");
  py::list chunks;
  for (py::handle match : st::snapshot(response.attr("matches"))) {
    py::object metadata = match.attr("metadata");
    py::object get = metadata.attr("get");
    py::dict rest;
    for (auto& [k, v] : st::entries(metadata)) {
      if (PyUnicode_Check(k.ptr()) && (rt::equal(k, content_key) || rt::equal(k, document_key))) continue;
      rest[k] = v;
    }
    chunks.append(st::make_chunk(match.attr("id"), get(content_key, empty), get(document_key, empty),
                                 match.attr("score"), rest));
  }
  return rt::make_ok(chunks);
}

py::object add(const py::object& self, const py::tuple& args) {
  py::tuple chunks = st::snapshot(args[0]);
  py::tuple embeddings = st::snapshot(args[1]);
  if (py::object refused = st::count_mismatch(chunks.size(), embeddings.size())) return refused;
  py::list records, ids;
  for (size_t i = 0; i < chunks.size(); ++i) {
    py::handle chunk = chunks[i];
    records.append(py::make_tuple(chunk.attr("id"), embeddings[i], st::record_fields(chunk)));
    ids.append(chunk.attr("id"));
  }
  rt::call_method(self.attr("_index"), SORVEX_STR("upsert"), {records, self.attr("_namespace")},
                  SORVEX_KWNAMES("vectors", "namespace"));
  return rt::make_ok(ids);
}

py::object remove(const py::object& self, const py::tuple& args) {
  py::list ids(st::snapshot(args[0]));
  // An empty list deletes nothing, so nothing is sent.
  if (ids.empty()) return rt::make_ok(py::none());
  rt::call_method(self.attr("_index"), SORVEX_STR("delete"), {ids, self.attr("_namespace")},
                  SORVEX_KWNAMES("ids", "namespace"));
  return rt::make_ok(py::none());
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_vector_stores_pinecone, m) {
  st::define_client_manager(m, "_PineconeIndexManager", kManagerDoc, "_indexes", st::CacheHome::on_instance,
                            rt::method("get", manager_get, py::arg("api_key"), py::arg("index_name")));

  kit::Adapter store(m, kit::adapters::PineconeVectorStore, kStoreDoc);
  store.init(store_init, py::arg("index_name"), py::arg("api_key"), py::arg("namespace") = py::str(""));
  store.refuse_pickling();  // its index handle holds the api key
  st::sync_operations(store, search, add, remove).define();
  rt::def(m, "_build_pinecone_filter", &build_filter,
          "MetadataFilter -> a Pinecone metadata filter ($eq / $ne / $or / $and), or None for no condition.",
          py::arg("f"));
}
