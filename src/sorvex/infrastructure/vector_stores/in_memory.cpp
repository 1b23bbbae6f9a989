// sorvex.infrastructure.vector_stores.in_memory: InMemoryVectorStore, exact cosine search over vectors held
// in the process, with metadata filtering.
//
// The chunks stay a Python list (`_chunks`); the vectors live in one contiguous float32 table
// (core::VectorTable) that the instance holds through a capsule (`_vectors`). A search evaluates the
// metadata filter with the interpreter lock held (it calls the interpreter's ==), then scans only the
// matching rows with the lock released. The table is shared with a running scan by reference count: a
// write that finds it shared (a scan in another thread) works on a copy, so a scan always sees the store
// either before or after a whole add or delete.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/vector_scan.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;
namespace core = sorvex::core;

namespace {
using sorvex::rt::equal;

constexpr const char* kStoreDoc =
    "In-process vector store backed by a plain list.\n"
    "Supports full MetadataFilter (must / should / must_not).\n"
    "Suitable for testing and small datasets. Not persistent.\n"
    "Pattern: Adapter.\n\n"
    "Vectors are kept as float32 in one contiguous table and scored in double precision;\n"
    "_embeddings reads them back as lists of floats (the stored float32 values).";

constexpr const char* kCapsuleName = "sorvex.vector_table";

using TablePtr = std::shared_ptr<core::VectorTable>;

py::capsule new_table_capsule() {
  return py::capsule(new TablePtr(std::make_shared<core::VectorTable>()), kCapsuleName, [](PyObject* capsule) {
    delete static_cast<TablePtr*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  });
}

// The instance's table, with the capsule that owns it kept alive for as long as the holder lives.
struct TableRef {
  py::object capsule;
  TablePtr* table;
};

TableRef table_of(py::handle self) {
  py::object capsule = self.attr(SORVEX_STR("_vectors"));
  void* p = PyCapsule_IsValid(capsule.ptr(), kCapsuleName) ? PyCapsule_GetPointer(capsule.ptr(), kCapsuleName)
                                                            : nullptr;
  if (p == nullptr) throw py::type_error("InMemoryVectorStore._vectors is not the store's vector table.");
  return {std::move(capsule), static_cast<TablePtr*>(p)};
}

py::list chunks_of(py::handle self) {
  py::object chunks = self.attr(SORVEX_STR("_chunks"));
  if (!PyList_Check(chunks.ptr())) throw py::type_error("InMemoryVectorStore._chunks is not a list.");
  return py::reinterpret_steal<py::list>(chunks.release());
}

// The stored chunks and vectors must pair up; they can only part if someone edits `_chunks` by hand.
void check_paired(const py::list& chunks, const core::VectorTable& table) {
  if (static_cast<size_t>(PyList_GET_SIZE(chunks.ptr())) != table.size()) {
    throw py::value_error("The store holds " + std::to_string(PyList_GET_SIZE(chunks.ptr())) + " chunks but " +
                          std::to_string(table.size()) + " vectors.");
  }
}

// ---- reading vectors ----------------------------------------------------------------------------------------

// A vector element as a double: int, float, bool, or anything with __float__ / __index__.
inline double element(PyObject* o, const std::string& (*where)(size_t), size_t position) {
  if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
  double d = PyLong_Check(o) ? PyLong_AsDouble(o) : PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();  // OverflowError keeps its text
    PyErr_Clear();
    throw py::type_error(where(position) + " is not a number (" + Py_TYPE(o)->tp_name + ").");
  }
  return d;
}

// A float32 or float64 buffer of `ndim` dimensions, or nothing.
struct NumberBuffer {
  Py_buffer view{};
  bool held = false;
  bool is_float32 = false;
  NumberBuffer() = default;
  NumberBuffer(const NumberBuffer&) = delete;
  NumberBuffer& operator=(const NumberBuffer&) = delete;
  ~NumberBuffer() {
    if (held) PyBuffer_Release(&view);
  }
  bool open(PyObject* o, int ndim) {
    if (!PyObject_CheckBuffer(o)) return false;
    if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) < 0) {
      PyErr_Clear();
      return false;
    }
    held = true;
    const char* f = view.format ? view.format : "B";
    if (*f == '<' || *f == '=' || *f == '@') ++f;
    if (view.ndim != ndim || f[1] != '\0') return false;
    if (*f == 'f' && view.itemsize == 4) is_float32 = true;
    else if (!(*f == 'd' && view.itemsize == 8)) return false;
    return true;
  }
};

// Reads one row of a buffer (`base`, `count` items `stride` bytes apart) into the scratch vector.
void read_strided(const char* base, Py_ssize_t count, Py_ssize_t stride, bool is_float32, std::vector<double>& out) {
  out.resize(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    const char* p = base + i * stride;
    if (is_float32) {
      float f;
      std::memcpy(&f, p, sizeof f);
      out[i] = f;
    } else {
      std::memcpy(&out[i], p, sizeof(double));
    }
  }
}

// Any vector as doubles: a 1-D float32/float64 buffer, a list or tuple, or any other iterable of numbers.
void read_vector(py::handle obj, std::vector<double>& out, const std::string& (*where)(size_t)) {
  NumberBuffer buffer;
  if (buffer.open(obj.ptr(), 1)) {
    read_strided(static_cast<const char*>(buffer.view.buf), buffer.view.shape[0], buffer.view.strides[0],
                 buffer.is_float32, out);
    return;
  }
  PyObject* seq = PySequence_Fast(obj.ptr(), "");
  if (seq == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    throw py::type_error(where(SIZE_MAX) + " is not a sequence of numbers (" + Py_TYPE(obj.ptr())->tp_name + ").");
  }
  py::object owner = py::reinterpret_steal<py::object>(seq);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  PyObject** items = PySequence_Fast_ITEMS(seq);
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = element(items[i], where, static_cast<size_t>(i));
}

// Where an element sits, for error texts. The row being read is passed through a thread-local, so
// the texts are built only when something is wrong.
thread_local size_t t_row = 0;

const std::string& embedding_place(size_t position) {
  static thread_local std::string text;
  text = "Embedding " + std::to_string(t_row);
  if (position != SIZE_MAX) text += ", element " + std::to_string(position);
  return text;
}

const std::string& query_place(size_t position) {
  static thread_local std::string text;
  text = "The query embedding";
  if (position != SIZE_MAX) text = "Element " + std::to_string(position) + " of the query embedding";
  return text;
}

const std::string& vector_place(size_t position) {
  static thread_local std::string text;
  text = position == SIZE_MAX ? "The vector" : "Element " + std::to_string(position) + " of the vector";
  return text;
}

// Rounds a row to float32, refusing finite values that float32 cannot hold.
void add_row(core::VectorTable& table, const std::vector<double>& row) {
  for (size_t i = 0; i < row.size(); ++i) {
    if (std::isfinite(row[i]) && std::isinf(static_cast<float>(row[i]))) {
      throw py::value_error(embedding_place(i) + " (" + std::string(py::repr(py::float_(row[i]))) +
                            ") is outside the float32 range.");
    }
  }
  table.add(row.data(), row.size());
}

std::string count_mismatch(Py_ssize_t embeddings, Py_ssize_t chunks) {
  return "Got " + std::to_string(embeddings) + " embeddings for " + std::to_string(chunks) + " chunks.";
}

// Appends the rows of a 2-D float32/float64 buffer to `table`. Runs no Python code (so nothing else can
// reach the table meanwhile); a value out of the float32 range throws after some rows went in, which
// the caller undoes with truncate().
void append_matrix(core::VectorTable& table, const NumberBuffer& matrix) {
  const Py_ssize_t rows = matrix.view.shape[0], cols = matrix.view.shape[1];
  table.reserve_more(static_cast<size_t>(rows), static_cast<size_t>(rows * cols));
  std::vector<double> scratch;
  const char* base = static_cast<const char*>(matrix.view.buf);
  for (Py_ssize_t r = 0; r < rows; ++r) {
    t_row = static_cast<size_t>(r);
    const char* row = base + r * matrix.view.strides[0];
    if (matrix.is_float32 && matrix.view.strides[1] == 4) {
      table.add(reinterpret_cast<const float*>(row), static_cast<size_t>(cols));
    } else {
      read_strided(row, cols, matrix.view.strides[1], matrix.is_float32, scratch);
      add_row(table, scratch);
    }
  }
}

// Every embedding of a sequence, in order, as float32 rows of a new table (reading them may run Python
// code: iterators, __float__; the store is not touched meanwhile).
core::VectorTable read_embeddings(py::handle embeddings, Py_ssize_t expected_rows) {
  core::VectorTable staged;
  std::vector<double> scratch;
  PyObject* seq = PySequence_Fast(embeddings.ptr(), "embeddings must be a sequence of vectors.");
  if (seq == nullptr) throw py::error_already_set();
  py::object owner = py::reinterpret_steal<py::object>(seq);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  if (n != expected_rows) throw py::value_error(count_mismatch(n, expected_rows));
  PyObject** items = PySequence_Fast_ITEMS(seq);
  for (Py_ssize_t r = 0; r < n; ++r) {
    t_row = static_cast<size_t>(r);
    NumberBuffer row;
    if (row.open(items[r], 1) && row.is_float32 && row.view.strides[0] == 4) {
      staged.add(static_cast<const float*>(row.view.buf), static_cast<size_t>(row.view.shape[0]));
    } else {
      read_vector(items[r], scratch, embedding_place);
      add_row(staged, scratch);
    }
  }
  return staged;
}

// ---- the metadata filter ------------------------------------------------------------------------------------

using Pairs = std::vector<std::pair<py::object, py::object>>;

// A filter group's (key, value) pairs in the map's order.
Pairs pairs_of(py::handle mapping) {
  Pairs pairs;
  if (PyDict_Check(mapping.ptr())) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    pairs.reserve(static_cast<size_t>(PyDict_GET_SIZE(mapping.ptr())));
    while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
      pairs.emplace_back(py::reinterpret_borrow<py::object>(key), py::reinterpret_borrow<py::object>(value));
    }
    return pairs;
  }
  PyObject* items = PyMapping_Items(mapping.ptr());
  if (items == nullptr) throw py::error_already_set();
  py::list list = py::reinterpret_steal<py::list>(items);
  for (py::handle item : list) {
    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
    pairs.emplace_back(kv[0], kv[1]);
  }
  return pairs;
}

struct Filter {
  Pairs must, should, must_not;
  bool empty() const { return must.empty() && should.empty() && must_not.empty(); }
};

Filter read_filter(py::handle f) {
  return {pairs_of(f.attr(SORVEX_STR("must"))), pairs_of(f.attr(SORVEX_STR("should"))),
          pairs_of(f.attr(SORVEX_STR("must_not")))};
}

// The chunk's value for a key; None when the metadata has no such key.
py::object value_of(py::handle metadata, py::handle key) {
  if (PyDict_CheckExact(metadata.ptr())) {
    PyObject* v = PyDict_GetItemWithError(metadata.ptr(), key.ptr());
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v ? v : Py_None);
  }
  return rt::call_method(metadata, SORVEX_STR("get"), {key});
}


bool matches(py::handle chunk, const Filter& f) {
  py::object metadata = chunk.attr(SORVEX_STR("metadata"));
  for (const auto& [key, value] : f.must) {
    if (!equal(value_of(metadata, key), value)) return false;
  }
  for (const auto& [key, value] : f.must_not) {
    if (equal(value_of(metadata, key), value)) return false;
  }
  if (f.should.empty()) return true;
  for (const auto& [key, value] : f.should) {
    if (equal(value_of(metadata, key), value)) return true;
  }
  return false;
}

// ---- the three operations -----------------------------------------------------------------------------------

py::object search(py::object self, py::object embedding, py::object top_k, py::object metadata_filter) {
  // top_k acts as the end of a slice of the sorted matches: None keeps all, a negative value drops that
  // many from the end.
  bool limited = !top_k.is_none();
  Py_ssize_t k = 0;
  if (limited) {
    if (!PyIndex_Check(top_k.ptr())) {
      throw py::type_error("slice indices must be integers or None or have an __index__ method");
    }
    k = PyNumber_AsSsize_t(top_k.ptr(), nullptr);
    if (k == -1 && PyErr_Occurred()) throw py::error_already_set();
  }
  std::vector<double> query;
  read_vector(embedding, query, query_place);

  py::list chunks = chunks_of(self);
  TableRef ref = table_of(self);
  TablePtr table = *ref.table;  // this scan's own reference: a concurrent write then copies
  check_paired(chunks, *table);

  std::vector<size_t> rows;
  bool all_rows = true;
  if (!metadata_filter.is_none()) {
    Filter f = read_filter(metadata_filter);
    if (!f.empty()) {
      all_rows = false;
      const size_t n = table->size();
      for (size_t i = 0; i < n && i < static_cast<size_t>(PyList_GET_SIZE(chunks.ptr())); ++i) {
        if (matches(PyList_GET_ITEM(chunks.ptr(), i), f)) rows.push_back(i);
      }
    }
  }
  const size_t candidates = all_rows ? table->size() : rows.size();
  size_t keep = candidates;
  if (limited) {
    keep = k >= 0 ? std::min(candidates, static_cast<size_t>(k))
                  : (static_cast<size_t>(-(k + 1)) + 1 >= candidates ? 0 : candidates + static_cast<size_t>(k));
  }
  std::vector<core::Hit> hits;
  if (keep > 0) {
    py::gil_scoped_release release;
    hits = core::top_k(*table, query, rows, all_rows, keep);
  }

  py::list result(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    if (hits[i].row >= static_cast<size_t>(PyList_GET_SIZE(chunks.ptr()))) {
      throw py::value_error("The store's chunks changed during the search.");
    }
    py::handle chunk = PyList_GET_ITEM(chunks.ptr(), hits[i].row);
    py::object copy = rt::call_method(chunk, SORVEX_STR("with_score"), {py::float_(hits[i].score)});
    PyList_SET_ITEM(result.ptr(), i, copy.release().ptr());
  }
  return rt::make_ok(result);
}

py::object add(py::object self, py::object chunks, py::object embeddings) {
  // Everything is read and converted before the store changes; a failure part-way leaves it as it was.
  PyObject* seq = PySequence_Fast(chunks.ptr(), "chunks must be a sequence of Chunk.");
  if (seq == nullptr) throw py::error_already_set();
  py::object given = py::reinterpret_steal<py::object>(seq);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  py::list ids(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::object id = py::handle(PySequence_Fast_GET_ITEM(seq, i)).attr(SORVEX_STR("id"));
    PyList_SET_ITEM(ids.ptr(), i, id.release().ptr());
  }
  // A 2-D float32/float64 array goes straight into the table; anything else is converted beside it first.
  NumberBuffer matrix;
  const bool direct = matrix.open(embeddings.ptr(), 2);
  core::VectorTable staged;
  if (direct) {
    if (matrix.view.shape[0] != n) throw py::value_error(count_mismatch(matrix.view.shape[0], n));
  } else {
    staged = read_embeddings(embeddings, n);
  }

  // From here on no Python code runs until the add is complete.
  py::list stored = chunks_of(self);
  TableRef ref = table_of(self);
  TablePtr& table = *ref.table;
  check_paired(stored, *table);
  if (table.use_count() > 1) table = std::make_shared<core::VectorTable>(*table);  // a scan still reads the old one
  const size_t before = table->size();
  try {
    if (direct) {
      append_matrix(*table, matrix);
    } else {
      table->reserve_more(staged.size(), staged.component_count());
    }
    const Py_ssize_t end = PyList_GET_SIZE(stored.ptr());
    if (PyList_SetSlice(stored.ptr(), end, end, given.ptr()) < 0) throw py::error_already_set();
  } catch (...) {
    table->truncate(before);
    throw;
  }
  if (!direct) table->append(staged);  // cannot fail: the room is reserved
  return rt::make_ok(ids);
}

py::object remove(py::object self, py::object ids) {
  PyObject* set = PySet_New(ids.ptr());
  if (set == nullptr) throw py::error_already_set();
  py::object listed = py::reinterpret_steal<py::object>(set);

  py::list stored = chunks_of(self);
  TableRef ref = table_of(self);
  check_paired(stored, **ref.table);
  const Py_ssize_t n = PyList_GET_SIZE(stored.ptr());
  std::vector<size_t> kept;
  kept.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(stored.ptr()); ++i) {
    py::object id = py::handle(PyList_GET_ITEM(stored.ptr(), i)).attr(SORVEX_STR("id"));
    int found = PySet_Contains(set, id.ptr());
    if (found < 0) throw py::error_already_set();
    if (!found) kept.push_back(static_cast<size_t>(i));
  }
  if (PyList_GET_SIZE(stored.ptr()) != n) throw py::value_error("The store's chunks changed during the delete.");
  py::list kept_chunks(kept.size());
  for (size_t j = 0; j < kept.size(); ++j) {
    PyList_SET_ITEM(kept_chunks.ptr(), j, py::handle(PyList_GET_ITEM(stored.ptr(), kept[j])).inc_ref().ptr());
  }

  TablePtr& table = *ref.table;
  if (table.use_count() > 1) {  // a scan still reads the current table: build the kept one beside it
    auto fresh = std::make_shared<core::VectorTable>();
    size_t components = 0;
    for (size_t row : kept) components += table->length(row);
    fresh->reserve_more(kept.size(), components);
    for (size_t row : kept) fresh->add(table->data(row), table->length(row));
    self.attr(SORVEX_STR("_chunks")) = kept_chunks;
    table = std::move(fresh);
  } else {
    self.attr(SORVEX_STR("_chunks")) = kept_chunks;
    table->keep(kept);
  }
  return rt::make_ok(py::none());
}

// Each operation returns Err(VectorStoreError(message)) for any failure inside it.
template <class F, class... A>
py::object guarded(F f, A... args) {
  py::object failure;
  try {
    return f(std::move(args)...);
  } catch (...) {
    failure = rt::exception_from_current();
  }
  return rt::err_from(failure, rt::error_class("VectorStoreError"));
}

// Like `async def` bodies, the work happens when the coroutine runs; none of them suspends.
rt::Task<py::object> search_task(py::object self, py::object embedding, py::object top_k, py::object filter) {
  co_return guarded(&search, std::move(self), std::move(embedding), std::move(top_k), std::move(filter));
}

rt::Task<py::object> add_task(py::object self, py::object chunks, py::object embeddings) {
  co_return guarded(&add, std::move(self), std::move(chunks), std::move(embeddings));
}

rt::Task<py::object> delete_task(py::object self, py::object ids) {
  co_return guarded(&remove, std::move(self), std::move(ids));
}

py::list embeddings_of(py::object self) {
  TableRef ref = table_of(self);
  const core::VectorTable& table = **ref.table;
  py::list out(table.size());
  for (size_t r = 0; r < table.size(); ++r) {
    const size_t n = table.length(r);
    const float* v = table.data(r);
    py::list row(n);
    for (size_t i = 0; i < n; ++i) PyList_SET_ITEM(row.ptr(), i, PyFloat_FromDouble(v[i]));
    PyList_SET_ITEM(out.ptr(), r, row.release().ptr());
  }
  return out;
}

// _cosine(a, b): the cosine rule over two vectors in double precision.
double cosine_of(py::object a, py::object b) {
  std::vector<double> x, y;
  read_vector(a, x, vector_place);
  read_vector(b, y, vector_place);
  return core::cosine(x, y);
}

}  // namespace

SORVEX_MODULE(infrastructure_vector_stores_in_memory, m) {
  py::object base = py::module_::import("sorvex.domain.interfaces.vector_store").attr("VectorStoreAdapter");
  py::dict ns;
  ns["__init__"] = rt::method("__init__", [](py::object self, py::kwargs) {
    self.attr("_chunks") = py::list();
    self.attr("_vectors") = new_table_capsule();
  });
  ns["asimilarity_search"] = rt::method(
      "asimilarity_search",
      [](py::object self, py::object embedding, py::object top_k, py::object metadata_filter) {
        return rt::to_coroutine(search_task(std::move(self), std::move(embedding), std::move(top_k),
                                            std::move(metadata_filter)),
                                "InMemoryVectorStore.asimilarity_search");
      },
      py::arg("embedding"), py::arg("top_k") = 20, py::arg("metadata_filter") = py::none());
  ns["aadd_chunks"] = rt::method(
      "aadd_chunks",
      [](py::object self, py::object chunks, py::object embeddings) {
        return rt::to_coroutine(add_task(std::move(self), std::move(chunks), std::move(embeddings)),
                                "InMemoryVectorStore.aadd_chunks");
      },
      py::arg("chunks"), py::arg("embeddings"));
  ns["adelete"] = rt::method(
      "adelete",
      [](py::object self, py::object ids) {
        return rt::to_coroutine(delete_task(std::move(self), std::move(ids)), "InMemoryVectorStore.adelete");
      },
      py::arg("ids"));
  ns["_embeddings"] = rt::builtin("property")(rt::method("_embeddings", &embeddings_of));
  py::object cls = rt::define_class(m, "InMemoryVectorStore", kStoreDoc, ns, py::make_tuple(base));

  rt::def(
      m, "_cosine", &cosine_of,
      "Cosine similarity: the dot product over the shorter length, each norm over its vector's full length,\n"
      "0.0 when either norm is 0.",
      py::arg("a"), py::arg("b"));
  rt::def(
      m, "_matches_filter",
      [](py::object chunk, py::object f) { return f.is_none() || matches(chunk, read_filter(f)); },
      "True when the chunk's metadata passes the filter (must / must_not / should); None matches all.",
      py::arg("chunk"), py::arg("f"));
  rt::def(
      m, "_scan_threads",
      [](py::object threads) -> unsigned {
        if (!threads.is_none()) core::set_scan_threads(threads.cast<unsigned>());
        return core::scan_threads();
      },
      "The number of threads a large scan is split over; given a number, sets it first (0: the hardware's).",
      py::arg("threads") = py::none());

  py::module_::import("sorvex.shared.registry")
      .attr("AdapterRegistry")
      .attr("vector_store")()
      .attr("register")("in-memory", cls);
}
