// sorvex.infrastructure.cache.cached_embedder: CachedEmbedder, a per-text vector cache in front of any
// embedder.
//
// Keys are SHA-256 digests of each text's UTF-8 bytes (src/core/sha256.*); the entries live in a C++
// index (src/core/store_order_cache.hpp) that remembers each entry's stored time and the order in which
// keys entered it, held by the instance's `_cache` attribute (a capsule). Vectors are the wrapped
// embedder's own objects: a hit hands out the very list that was stored.
//
// Entry ages are measured with the module attribute `_monotonic` (time.monotonic by default), looked up
// anew at every reading, so a test can drive the clock by replacing it. One lookup pass of
// embed_documents reads the clock once: no other work can run between its lookups.
//
// Memory safety: values leave the index only after it is consistent again (a vector's destruction may run
// Python code that uses this very cache), every Python call happens outside an index operation, and each
// operation keeps its own reference to the capsule, so replacing `_cache` mid-call frees nothing in use.
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sha256.hpp"
#include "core/store_order_cache.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/fields.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/infrastructure/adapter.hpp"

namespace rt = sorvex::rt;
namespace core = sorvex::core;
namespace kit = sorvex::kit;
namespace embedder = sorvex::contracts::embedder;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kModuleName = "sorvex.infrastructure.cache.cached_embedder";
constexpr const char* kCapsuleName = "sorvex.infrastructure.cache.cached_embedder.index";

constexpr const char* kModuleDoc =
    "CachedEmbedder: remembers the vector of every text that the wrapped embedder answered.\n\n"
    "Entry ages are measured with the module attribute ``_monotonic`` (``time.monotonic`` by default),\n"
    "looked up anew at every clock reading, so a test can drive the clock by replacing it.";

constexpr const char* kEmbedderDoc =
    "Decorator that caches embeddings by SHA-256 of the text. Pattern: Decorator.\n\n"
    "Keys depend on the text alone, so a vector stored by embed_documents answers embed_query and the\n"
    "reverse. Entries go stale after ttl_seconds (never when it is 0 or less); at max_size entries, the\n"
    "entry stored longest ago (ties: the one that entered first) makes room for the next store.";

using Index = core::StoreOrderCache<py::object>;

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

py::handle embedding_error() { return SORVEX_CACHED_ATTR("sorvex.shared.errors", "EmbeddingError"); }

// The instance's index and the capsule that owns it; the caller keeps `owner` for as long as it uses `index`.
struct IndexRef {
  py::object owner;
  Index* index;
};

int visit_held(const IndexRef& ref, visitproc visit, void* arg) {
  Py_VISIT(ref.owner.ptr());
  return 0;
}

IndexRef index_of(const py::object& self) {
  py::object capsule = SORVEX_ATTR(self, "_cache");
  if (!PyCapsule_IsValid(capsule.ptr(), kCapsuleName)) {
    throw py::type_error("CachedEmbedder._cache must be the index made by the constructor, not " +
                         type_name(capsule));
  }
  auto* index = static_cast<Index*>(PyCapsule_GetPointer(capsule.ptr(), kCapsuleName));
  return {std::move(capsule), index};
}

py::object new_index() {
  auto* index = new Index();
  PyObject* capsule = PyCapsule_New(index, kCapsuleName, [](PyObject* c) {
    delete static_cast<Index*>(PyCapsule_GetPointer(c, kCapsuleName));
  });
  if (capsule == nullptr) {
    delete index;
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(capsule);
}

// The digest of a text's UTF-8 bytes. An ASCII string is hashed straight from its storage; others through a
// temporary encoding (the interpreter's own cached UTF-8 copy would double the caller's string's memory).
// A text that is not a str, or holds a lone surrogate, raises (the operations answer it as an Err).
core::Sha256Digest key_of(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) throw py::type_error("CachedEmbedder texts must be str, not " + type_name(text));
#if PY_VERSION_HEX < 0x030C0000
  // A string made through the old wide-character API has no canonical storage until it is made ready.
  if (PyUnicode_READY(text.ptr()) < 0) throw py::error_already_set();
#endif
  if (PyUnicode_IS_ASCII(text.ptr())) return core::sha256(PyUnicode_DATA(text.ptr()), PyUnicode_GET_LENGTH(text.ptr()));
  py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsUTF8String(text.ptr()));
  if (!bytes) throw py::error_already_set();
  return core::sha256(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// A reading of the module's clock `_monotonic` as a number of seconds.
double now() {
  // sys.modules directly: PyImport_GetModule would also inspect the module's spec on every call.
  PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), SORVEX_STR(kModuleName).ptr());
  if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  py::object module = found != nullptr ? py::reinterpret_borrow<py::object>(found) : py::module_::import(kModuleName);
  py::object clock = SORVEX_ATTR(module, "_monotonic");
  py::object reading = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(clock.ptr()));
  if (!reading) throw py::error_already_set();
  double seconds = PyFloat_AsDouble(reading.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (std::isnan(seconds)) throw py::value_error("the clock _monotonic returned NaN");
  return seconds;
}

// The time to live in seconds; zero or less: entries never go stale.
double ttl_of(const py::object& self) {
  py::object ttl = SORVEX_ATTR(self, "_ttl");
  double seconds = PyFloat_AsDouble(ttl.ptr());
  if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return seconds;
}

// Fresh when the entry's age is strictly less than the time to live: an entry as old as the time to live
// is stale. NaN on either side is stale.
bool fresh_at(double ttl, double now_seconds, double stored) {
  if (ttl <= 0) return true;
  return now_seconds - stored < ttl;
}

// The cap from `_max_size`; values beyond the address space are clamped.
Py_ssize_t max_size_of(const py::object& self) {
  py::object cap = SORVEX_ATTR(self, "_max_size");
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(cap.ptr()));
  if (!index) throw py::error_already_set();
  Py_ssize_t n = PyNumber_AsSsize_t(index.ptr(), nullptr);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

// The eviction step and one store, with everything read from Python (the cap, the clock) taken first. The
// values that leave the index are destroyed after it is consistent again, when this function returns.
void store(const py::object& self, const IndexRef& ref, const core::Sha256Digest& key, py::object vector) {
  Py_ssize_t cap = max_size_of(self);
  double stored = now();
  std::optional<py::object> evicted, replaced;
  if (static_cast<Py_ssize_t>(ref.index->size()) >= cap) ref.index->evict_oldest(evicted);
  ref.index->store(key, std::move(vector), stored, replaced);
}

// The helpers below keep the interned-name macros out of the coroutine bodies: GCC rejects a string
// literal inside a lambda inside a coroutine ("array used as initializer").
py::object ask_inner(const py::object& self, const char* operation, const py::object& argument) {
  py::object inner = SORVEX_ATTR(self, "_inner");
  return rt::call_method(inner, py::str(operation), {argument});
}

py::object value_of(const py::object& ok) { return SORVEX_ATTR(ok, "value"); }

py::list as_list(std::vector<py::object>& slots) {
  py::list out(static_cast<Py_ssize_t>(slots.size()));
  for (size_t i = 0; i < slots.size(); ++i) PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), slots[i].release().ptr());
  return out;
}

// The digests of `texts` (an iterable, read once into `snapshot`) in `keys`; a null object when all were
// made, else Err(EmbeddingError) with the failure's text: `texts` is not iterable, or one of them is not a
// str or cannot be encoded as UTF-8 (a lone surrogate). Cancellation and interrupts pass unchanged.
py::object keys_or_err(const py::object& texts, py::tuple& snapshot, std::vector<core::Sha256Digest>& keys) {
  try {
    snapshot = py::reinterpret_steal<py::tuple>(PySequence_Tuple(texts.ptr()));
    if (!snapshot) throw py::error_already_set();
    const Py_ssize_t n = PyTuple_GET_SIZE(snapshot.ptr());
    keys.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) keys.push_back(key_of(PyTuple_GET_ITEM(snapshot.ptr(), i)));
    return py::object();
  } catch (...) {
    return rt::err_from(rt::exception_from_current(), embedding_error());
  }
}

rt::Task<py::object> embed_query(py::object self, py::object text) {
  rt::Held<IndexRef> ref(index_of(self));
  rt::Held<py::tuple> snapshot;
  std::vector<core::Sha256Digest> key;
  if (rt::Held<> failed = keys_or_err(py::make_tuple(text), snapshot, key)) co_return failed;
  double ttl = ttl_of(self);
  if (const Index::Entry* entry = ref.index->find(key[0])) {
    rt::Held<> vector = entry->value;
    double stored = entry->stored;
    if (ttl <= 0 || fresh_at(ttl, now(), stored)) co_return rt::make_ok(vector);
  }
  rt::Held<> result = co_await rt::await_py(ask_inner(self, "embed_query", text));
  if (rt::is_ok(result)) store(self, ref, key[0], value_of(result));
  co_return result;
}

rt::Task<py::object> embed_documents(py::object self, py::object texts) {
  rt::Held<IndexRef> ref(index_of(self));
  rt::Held<py::tuple> snapshot;
  std::vector<core::Sha256Digest> keys;
  if (rt::Held<> failed = keys_or_err(texts, snapshot, keys)) co_return failed;
  const Py_ssize_t n = PyTuple_GET_SIZE(snapshot.ptr());

  // The clock is read before the lookups, which then run without calling into Python.
  double ttl = ttl_of(self);
  double now_seconds = ttl > 0 && ref.index->size() > 0 ? now() : 0.0;
  // The result is made only when every slot is filled: no Python code may see a list with empty slots.
  rt::Held<std::vector<py::object>> slots(static_cast<size_t>(n));
  std::vector<Py_ssize_t> missing;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Index::Entry* entry = ref.index->find(keys[static_cast<size_t>(i)]);
    if (entry != nullptr && fresh_at(ttl, now_seconds, entry->stored)) {
      slots[static_cast<size_t>(i)] = entry->value;
    } else {
      missing.push_back(i);
    }
  }
  if (missing.empty()) co_return rt::make_ok(as_list(slots));

  rt::Held<py::list> asked(static_cast<Py_ssize_t>(missing.size()));
  for (size_t j = 0; j < missing.size(); ++j) {
    PyList_SET_ITEM(asked.ptr(), static_cast<Py_ssize_t>(j),
                    py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(snapshot.ptr(), missing[j])).release().ptr());
  }
  rt::Held<> answer = co_await rt::await_py(ask_inner(self, "embed_documents", asked));
  if (!rt::is_ok(answer)) co_return answer;

  rt::Held<py::tuple> vectors = py::reinterpret_steal<py::tuple>(PySequence_Tuple(value_of(answer).ptr()));
  if (!vectors) throw py::error_already_set();
  if (static_cast<size_t>(PyTuple_GET_SIZE(vectors.ptr())) != missing.size()) {
    // Pairing would drop vectors or leave texts without one: nothing is stored.
    std::string message = "The wrapped embedder returned " + std::to_string(PyTuple_GET_SIZE(vectors.ptr())) +
                          " vectors for " + std::to_string(missing.size()) + " texts.";
    co_return rt::make_err(py::reinterpret_borrow<py::object>(embedding_error())(message));
  }
  for (size_t j = 0; j < missing.size(); ++j) {
    rt::Held<> vector = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(vectors.ptr(), static_cast<Py_ssize_t>(j)));
    store(self, ref, keys[static_cast<size_t>(missing[j])], vector);
    slots[static_cast<size_t>(missing[j])] = std::move(vector);
  }
  co_return rt::make_ok(as_list(slots));
}

void init(py::object self, py::object inner, py::object ttl_seconds, py::object max_size) {
  py::object cap = py::reinterpret_steal<py::object>(PyNumber_Index(max_size.ptr()));
  if (!cap) {
    PyErr_Clear();
    throw py::type_error("max_size must be an integer, not " + type_name(max_size));
  }
  int below_one = PyObject_RichCompareBool(cap.ptr(), py::int_(1).ptr(), Py_LT);
  if (below_one < 0) throw py::error_already_set();
  if (below_one == 1) throw py::value_error("max_size must be at least 1, got " + py::repr(cap).cast<std::string>());
  self.attr("_inner") = inner;
  self.attr("_ttl") = ttl_seconds;
  self.attr("_max_size") = max_size;
  self.attr("_cache") = new_index();
}

py::str key_text(py::object self, py::object text) {
  (void)self;
  char hex[64];
  core::to_hex(key_of(text), hex);
  return py::str(hex, sizeof hex);
}

bool is_fresh(py::object self, py::object stored_at) {
  double ttl = ttl_of(self);
  if (ttl <= 0) return true;
  double stored = PyFloat_AsDouble(stored_at.ptr());
  if (stored == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return fresh_at(ttl, now(), stored);
}

void evict_if_needed(py::object self) {
  IndexRef ref = index_of(self);
  Py_ssize_t cap = max_size_of(self);
  std::optional<py::object> evicted;
  if (static_cast<Py_ssize_t>(ref.index->size()) >= cap) ref.index->evict_oldest(evicted);
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_cache_cached_embedder, m) {
  m.doc() = kModuleDoc;
  m.attr("_monotonic") = py::module_::import("time").attr("monotonic");
  kit::Adapter(m, kit::adapters::CachedEmbedder, kEmbedderDoc)
      .init(init, py::arg("inner"), py::arg("ttl_seconds") = 0, py::arg("max_size") = 10000)
      .method("_key", key_text, py::arg("text"))
      .method("_is_fresh", is_fresh, py::arg("stored_at"))
      .method("_evict_if_needed", evict_if_needed)
      .task<embedder::embed_query>(embed_query)
      .task<embedder::embed_documents>(embed_documents)
      .method("cache_size",
              [](py::object self) {
                IndexRef ref = index_of(self);
                return py::int_(ref.index->size());
              })
      .method("clear_cache",
              [](py::object self) {
                IndexRef ref = index_of(self);
                std::unordered_map<core::Sha256Digest, py::object, core::DigestHash> removed;
                ref.index->clear(removed);
                // `removed` is destroyed here, after the index is empty.
              })
      .define();
  py::object cls = m.attr("CachedEmbedder");
  cls.attr("cache_size").attr("__doc__") = "Number of cached entries, stale ones included.";
  cls.attr("clear_cache").attr("__doc__") = "Remove every cached entry.";
}
