// sorvex.infrastructure.vector_stores.chroma: ChromaVectorStore, chunks in one collection of a Chroma database
// kept in a local directory, through the client library's PersistentClient.
//
// One client per storage folder is shared by every store of the process through _ChromaClientManager, keyed by
// the folder's identity (st_dev, st_ino): two clients (two index writers) on one folder damage its index, and
// a folder has many names ("db", "db/", "./db", a symlink, a bind mount, another case on a case-insensitive
// file system). The client library is imported when the first client is built, never when this module loads.
// Every client call is synchronous and runs on the caller's loop thread, one at a time per client (under the
// manager's call lock for the folder): a search that runs while another thread writes may otherwise read a
// record half made. A write larger than the client's batch limit goes in slices of that limit.
#include <fcntl.h>

#include "runtime/modules.hpp"
#include "sorvex/infrastructure/vector_stores/common.hpp"

namespace rt = sorvex::rt;
namespace st = sorvex::stores;
namespace kit = sorvex::kit;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kManagerDoc = "One PersistentClient per storage folder, shared across all store instances.";

constexpr const char* kStoreDoc =
    "ChromaDB vector store adapter. Pattern: Adapter.\n\n"
    "Collections are created with Chroma's default distance function and a hit's score is\n"
    "1.0 - distance, unclamped: the score orders hits, it is not a cosine similarity.\n"
    "A write whose embeddings do not pair one to one with its chunks writes nothing and returns Err;\n"
    "an empty write or delete returns Ok without calling the client.";

constexpr const char* kFilterDoc = "Translate MetadataFilter into a Chroma $and/$or where clause.";

// ---- the client manager ------------------------------------------------------------------------------------

// A storage folder as the manager knows it: its identity (st_dev, st_ino), which keys its client and call lock,
// and the descriptor by which the manager holds it open.
struct Folder {
  py::object key;
  py::object descriptor;
};

// The folder `path` names (a str, bytes or a path-like object; TypeError for anything else), found through
// os.path.realpath(os.fsdecode(path)), so that a symlink to a folder not made yet makes its target. A missing
// folder is made first, with its parents, as the client itself would make it: every name of a folder, given
// before or after it exists, then reaches the one identity. The manager keeps each folder it keyed open (the
// `_folders` dict) for as long as it keeps its client, so the identity names that folder alone: a folder
// removed and made again at the same path cannot take the removed one's inode number (ext4 reuses it at once)
// and gets a client of its own.
Folder open_folder(const py::object& manager, const py::object& path) {
  py::object text = SORVEX_CACHED_ATTR("os.path", "realpath")(SORVEX_CACHED_ATTR("os", "fsdecode")(path));
  SORVEX_CACHED_ATTR("os", "makedirs")(text, py::arg("exist_ok") = true);
  py::object fd = SORVEX_CACHED_ATTR("os", "open")(text, O_RDONLY | O_DIRECTORY);
  py::object key, held;
  bool kept = false;  // whether `fd` now holds the folder open, or another name of it already did
  try {
    py::object status = SORVEX_CACHED_ATTR("os", "fstat")(fd);
    key = py::make_tuple(status.attr("st_dev"), status.attr("st_ino"));
    held = st::shared_client(manager, "_folders", key, [&] {
      kept = true;
      return fd;
    });
  } catch (...) {
    SORVEX_CACHED_ATTR("os", "close")(fd);
    throw;
  }
  if (!kept) SORVEX_CACHED_ATTR("os", "close")(fd);
  return {key, held};
}

// The folder's client, cached under its identity; built under the manager's lock (looked up again there) on the
// first request. It is made for "/proc/self/fd/N", the held descriptor's own name of the folder, not for a
// path text: the client library shares one engine per path text within a process (for as long as a client
// of it lives), so a folder made again where a removed one had a client would otherwise be handed the old
// engine, whose files went with the removed folder (its writes fail). That name reaches the keyed folder alone,
// even after the folder is renamed or a symlink to it is changed.
py::object client_of(const py::object& manager, const Folder& folder) {
  return st::shared_client(manager, "_clients", folder.key, [&] {
    py::module_ chromadb = kit::client_library(kit::adapters::ChromaVectorStore);
    py::str own_name = py::str("/proc/self/fd/{}").format(folder.descriptor);
    return chromadb.attr("PersistentClient")(py::arg("path") = own_name);
  });
}

// The client of the folder `path` names.
py::object manager_get(py::object self, py::object path) { return client_of(self, open_folder(self, path)); }

// ---- the store -----------------------------------------------------------------------------------------

void store_init(py::object self, py::object collection, py::object path, py::kwargs ignored) {
  (void)ignored;
  py::object manager = py::module_::import("sorvex.infrastructure.vector_stores.chroma").attr("_ChromaClientManager")();
  Folder folder = open_folder(manager, path);  // the client and the call lock are both the folder's
  py::object client = client_of(manager, folder);
  self.attr("_client") = client;
  self.attr("_call_lock") = st::call_lock(manager, folder.key);
  self.attr("_collection") =
      rt::call_method(client, SORVEX_STR("get_or_create_collection"), {collection}, SORVEX_KWNAMES("name"));
}

// Chroma refuses a one-element $or or $and, so a lone should entry is sent as its own condition.
py::object build_filter(py::object self, py::object metadata_filter) {
  (void)self;
  return st::operator_filter(metadata_filter, true);
}

py::object first_list(const py::object& response, const char* key) {
  return response[py::str(key)][py::int_(0)];
}

py::object search(const py::object& self, const py::tuple& args) {
  py::object embedding = args[0], top_k = args[1], metadata_filter = args[2];
  if (st::asks_for_nothing(top_k)) return rt::make_ok(py::list());
  st::LockGuard hold(self.attr("_call_lock"));
  py::object where = rt::call_method(self, SORVEX_STR("_build_chroma_filter"), {metadata_filter});
  py::list query_embeddings;
  query_embeddings.append(embedding);
  py::list include;
  include.append("documents");
  include.append("metadatas");
  include.append("distances");
  py::object response =
      rt::call_method(self.attr("_collection"), SORVEX_STR("query"), {query_embeddings, top_k, where, include},
                      SORVEX_KWNAMES("query_embeddings", "n_results", "where", "include"));
  py::tuple ids = st::snapshot(first_list(response, "ids"));
  py::tuple documents = st::snapshot(first_list(response, "documents"));
  py::tuple metadatas = st::snapshot(first_list(response, "metadatas"));
  py::tuple distances = st::snapshot(first_list(response, "distances"));
  size_t n = std::min({ids.size(), documents.size(), metadatas.size(), distances.size()});
  py::str document_id_key("document_id");
  py::list chunks;
  for (size_t i = 0; i < n; ++i) {
    py::object record_metadata = metadatas[i];
    py::object document_id = record_metadata.attr("get")(document_id_key, py::str(""));
    py::dict metadata;
    for (auto& [k, v] : st::entries(record_metadata)) {
      if (PyUnicode_Check(k.ptr()) && rt::equal(k, document_id_key)) continue;
      metadata[k] = v;
    }
    py::object score = py::float_(1.0) - py::reinterpret_borrow<py::object>(distances[i]);
    chunks.append(st::make_chunk(ids[i], documents[i], document_id, score, metadata));
  }
  return rt::make_ok(chunks);
}

// "document_id" first, then the chunk's own entries (which win on a clash, the key keeping first place).
py::dict record_metadata(py::handle chunk) {
  py::dict out;
  out["document_id"] = chunk.attr("document_id");
  py::object metadata = chunk.attr("metadata");
  if (!PyDict_Check(metadata.ptr())) throw py::type_error("a chunk's metadata must be a dict");
  if (PyDict_Update(out.ptr(), metadata.ptr()) < 0) throw py::error_already_set();
  return out;
}

py::object add(const py::object& self, const py::tuple& args) {
  py::tuple chunks = st::snapshot(args[0]);
  py::tuple embeddings = st::snapshot(args[1]);
  if (py::object refused = st::count_mismatch(chunks.size(), embeddings.size())) return refused;
  py::list ids, documents, metadatas;
  for (py::handle chunk : chunks) {
    ids.append(chunk.attr("id"));
    documents.append(chunk.attr("content"));
    metadatas.append(record_metadata(chunk));
  }
  if (chunks.empty()) return rt::make_ok(py::list());  // Chroma refuses an empty upsert; nothing to write
  st::LockGuard hold(self.attr("_call_lock"));
  // The client refuses an upsert of more records than its own limit: a larger write goes in slices of that
  // size, in order. Upserts replace by id, so a write that fails part-way can be sent again whole.
  size_t total = chunks.size(), limit = total;
  py::object reported = self.attr("_client").attr("get_max_batch_size")();
  if (PyLong_Check(reported.ptr())) {
    long long n = PyLong_AsLongLong(reported.ptr());
    if (n == -1 && PyErr_Occurred()) PyErr_Clear();  // larger than any batch: no slicing needed
    else if (n > 0 && static_cast<unsigned long long>(n) < total) limit = static_cast<size_t>(n);
  }
  py::list vectors(embeddings);
  py::object collection = self.attr("_collection");
  for (size_t start = 0; start < total; start += limit) {
    auto slice = [start, limit](const py::list& all) -> py::object {
      return all[py::slice(static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(start + limit), 1)];
    };
    rt::call_method(collection, SORVEX_STR("upsert"), {slice(ids), slice(vectors), slice(documents), slice(metadatas)},
                    SORVEX_KWNAMES("ids", "embeddings", "documents", "metadatas"));
  }
  return rt::make_ok(ids);
}

py::object remove(const py::object& self, const py::tuple& args) {
  py::object ids = args[0];
  // An empty list deletes nothing; it is never handed to the client, whose reading of "no ids" is not ours.
  if (st::snapshot(ids).empty()) return rt::make_ok(py::none());
  st::LockGuard hold(self.attr("_call_lock"));
  rt::call_method(self.attr("_collection"), SORVEX_STR("delete"), {ids}, SORVEX_KWNAMES("ids"));
  return rt::make_ok(py::none());
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_vector_stores_chroma, m) {
  py::object manager =
      st::define_client_manager(m, "_ChromaClientManager", kManagerDoc, "_clients", st::CacheHome::on_class,
                                rt::method("get", manager_get, py::arg("path")));
  manager.attr("_folders") = py::dict();  // {(st_dev, st_ino): descriptor of the folder, held open}

  kit::Adapter store(m, kit::adapters::ChromaVectorStore, kStoreDoc);
  store.init(store_init, py::arg("collection"), py::arg("path") = py::str("./chroma_db"));
  st::sync_operations(store, search, add, remove);
  py::object filter = rt::method("_build_chroma_filter", build_filter, py::arg("metadata_filter"));
  filter.attr("__doc__") = py::str(kFilterDoc);
  store.constant("_build_chroma_filter", filter);
  store.define();
}
