// sorvex.infrastructure.vector_stores.in_memory: InMemoryVectorStore, exact cosine search over vectors held
// in the process, with metadata filtering.
//
// The chunks stay a Python list (`_chunks`); the vectors live in one contiguous float32 table
// (core::VectorTable) that the instance holds through a capsule (`_vectors`). A search evaluates the
// metadata filter with the interpreter lock held (it calls the interpreter's ==), then scans only the
// matching rows with the lock released. The table is shared with a running scan by reference count: a
// write that finds it shared (a scan in another thread) works on a copy, so a scan always sees the store
// either before or after a whole add or delete.
//
// Any object a caller hands in may run Python code when it is read (`__float__`, `__eq__`, a property),
// and that code may change the very list being read or the store itself. So lists are read through a
// snapshot (a tuple) or item by item holding a reference and re-checking the size, the store's list and
// table are checked again after such code ran, and every list handed out is filled before anything else
// can see it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/vector_scan.hpp"
#include "runtime/fields.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/vector_stores/common.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;
namespace core = sorvex::core;

namespace {
namespace SORVEX_UNIT {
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
  py::object capsule = SORVEX_ATTR(self, "_vectors");
  void* p = PyCapsule_IsValid(capsule.ptr(), kCapsuleName) ? PyCapsule_GetPointer(capsule.ptr(), kCapsuleName)
                                                            : nullptr;
  if (p == nullptr) throw py::type_error("InMemoryVectorStore._vectors is not the store's vector table.");
  return {std::move(capsule), static_cast<TablePtr*>(p)};
}

py::list chunks_of(py::handle self) {
  py::object chunks = SORVEX_ATTR(self, "_chunks");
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

// A list of the given objects, made and filled with no Python code running in between: nothing can see
// it half-filled.
py::list list_of(std::vector<py::object>& items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) throw py::error_already_set();
  for (size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items[i].release().ptr());
  return py::reinterpret_steal<py::list>(list);
}

// A tuple of the items of a list or tuple as they are now (a tuple is itself).
py::tuple snapshot_of(py::handle seq) {
  if (PyTuple_Check(seq.ptr())) return py::reinterpret_borrow<py::tuple>(seq);
  PyObject* tuple = PyList_AsTuple(seq.ptr());
  if (tuple == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(tuple);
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

// Calls visit(i, item) for every item of `seq` (the result of PySequence_Fast: a list or a tuple), in
// order. Each item is read from the sequence afresh and held while it is visited, since visiting may run
// Python code that changes a list; a list whose size changes meanwhile ends the walk with an error (what
// was read stays as it was read). Exact floats are handed over without the reference: reading them runs
// nothing.
template <class Visit>
void for_each_item(PyObject* seq, const std::string& (*where)(size_t), Visit visit) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PySequence_Fast_GET_SIZE(seq) != n) break;
    PyObject* item = PySequence_Fast_GET_ITEM(seq, i);
    if (PyFloat_CheckExact(item)) {
      visit(static_cast<size_t>(i), py::handle(item));
      continue;
    }
    py::object held = py::reinterpret_borrow<py::object>(item);
    visit(static_cast<size_t>(i), py::handle(held));
  }
  if (PySequence_Fast_GET_SIZE(seq) != n) {
    throw py::value_error(where(SIZE_MAX) + " changed size while it was read.");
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
  out.resize(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq)));
  for_each_item(seq, where, [&](size_t i, py::handle item) { out[i] = element(item.ptr(), where, i); });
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

const std::string& embeddings_place(size_t) {
  static const std::string text = "The embeddings";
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
  for_each_item(seq, embeddings_place, [&](size_t r, py::handle item) {
    t_row = r;
    NumberBuffer row;
    if (row.open(item.ptr(), 1) && row.is_float32 && row.view.strides[0] == 4) {
      staged.add(static_cast<const float*>(row.view.buf), static_cast<size_t>(row.view.shape[0]));
    } else {
      read_vector(item, scratch, embedding_place);
      add_row(staged, scratch);
    }
  });
  return staged;
}

// ---- the metadata filter ------------------------------------------------------------------------------------

// The kinds of value the filter compares itself: exact built-in types only (a subclass may define its own
// ==, so it goes to the interpreter), with the interpreter's rules: None equals only None; bool, int and
// float compare by numeric value (1 == 1.0 == True, int against float exactly, NaN equal to nothing,
// -0.0 == 0.0); str equals str with the same code points; a str never equals a number or None.
enum class Kind : unsigned char { None, Number, Str, Other };

struct Value {
  py::object object;
  Kind kind = Kind::Other;
  bool is_float = false;  // Number: a float (else an int or bool)
  bool big = false;       // Number: an int beyond 64 bits
  long long i = 0;        // Number, not is_float, not big
  double d = 0;           // Number, is_float
};

// Reads a value's kind and number. Touches only the exact built-in types, so it runs no Python code.
inline void classify(PyObject* o, Value& v) {
  PyTypeObject* type = Py_TYPE(o);
  v.is_float = v.big = false;
  if (o == Py_None) {
    v.kind = Kind::None;
  } else if (type == &PyUnicode_Type) {
    v.kind = Kind::Str;
  } else if (type == &PyFloat_Type) {
    v.kind = Kind::Number;
    v.is_float = true;
    v.d = PyFloat_AS_DOUBLE(o);
  } else if (type == &PyLong_Type || type == &PyBool_Type) {
    v.kind = Kind::Number;
    int overflow = 0;
    v.i = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v.i == -1 && PyErr_Occurred()) throw py::error_already_set();
    v.big = overflow != 0;
  } else {
    v.kind = Kind::Other;
  }
}

// An int of 64 bits and a float: equal when the float is a whole number of the same value.
inline bool int_equals_float(long long i, double d) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(d >= -kTwo63 && d < kTwo63) || d != std::trunc(d)) return false;  // NaN, inf, out of range, fraction
  return static_cast<long long>(d) == i;
}

// a == b by the interpreter's rules; `a` is read (and held) by the caller. The interpreter's own
// comparison runs only for other kinds (holding both) and for ints beyond 64 bits (exact built-in types,
// whose comparison runs no Python code).
bool equals(PyObject* a, const Value& b) {
  if (a == b.object.ptr()) return true;  // the interpreter's == says so for the same object
  Value x;
  classify(a, x);
  if (x.kind == Kind::Other || b.kind == Kind::Other) return equal(a, b.object);
  if (x.kind != b.kind) return false;
  if (x.kind == Kind::None) return true;
  if (x.kind == Kind::Str) {
    const int c = PyUnicode_Compare(a, b.object.ptr());
    if (c == -1 && PyErr_Occurred()) throw py::error_already_set();
    return c == 0;
  }
  if (x.is_float && b.is_float) return x.d == b.d;
  if (!x.is_float && !b.is_float) {
    if (x.big || b.big) return x.big && b.big && equal(a, b.object);
    return x.i == b.i;
  }
  const Value& whole = x.is_float ? b : x;
  const double d = x.is_float ? x.d : b.d;
  if (!whole.big) return int_equals_float(whole.i, d);
  // An int beyond 64 bits equals only a float of at least 2^63 in magnitude, all of which are whole.
  return std::isfinite(d) && std::fabs(d) >= 9223372036854775808.0 && equal(a, b.object);
}

// A filter pair: the key (with its hash when it is an exact str, whose hash is cached and computing it runs
// nothing) and the value.
struct Pair {
  py::object key;
  Py_hash_t hash = -1;  // -1: not an exact str, the dict computes the hash itself
  Value value;
};
using Pairs = std::vector<Pair>;

// A filter group's (key, value) pairs in the map's order.
Pairs pairs_of(py::handle mapping) {
  Pairs pairs;
  auto add = [&](PyObject* key, PyObject* value) {
    Pair pair;
    pair.key = py::reinterpret_borrow<py::object>(key);
    if (PyUnicode_CheckExact(key)) {
      pair.hash = PyObject_Hash(key);
      if (pair.hash == -1) throw py::error_already_set();
    }
    pair.value.object = py::reinterpret_borrow<py::object>(value);
    classify(value, pair.value);
    pairs.push_back(std::move(pair));
  };
  if (PyDict_Check(mapping.ptr())) {
    // Read into held references first: nothing runs meanwhile (classify runs no Python code).
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    pairs.reserve(static_cast<size_t>(PyDict_GET_SIZE(mapping.ptr())));
    while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) add(key, value);
    return pairs;
  }
  PyObject* items = PyMapping_Items(mapping.ptr());
  if (items == nullptr) throw py::error_already_set();
  py::tuple list = snapshot_of(py::reinterpret_steal<py::object>(items));
  for (py::handle item : list) {
    if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
      throw py::type_error(std::string("A filter's items() gave ") + Py_TYPE(item.ptr())->tp_name +
                           ", not a (key, value) pair.");
    }
    add(PyTuple_GET_ITEM(item.ptr(), 0), PyTuple_GET_ITEM(item.ptr(), 1));
  }
  return pairs;
}

struct Filter {
  Pairs must, should, must_not;
  bool str_keys = true;  // every key an exact str (looking one up in a dict of str keys runs no Python code)
  bool empty() const { return must.empty() && should.empty() && must_not.empty(); }
};

Filter read_filter(py::handle f) {
  Filter read{pairs_of(f.attr(SORVEX_STR("must"))), pairs_of(f.attr(SORVEX_STR("should"))),
              pairs_of(f.attr(SORVEX_STR("must_not")))};
  for (const Pairs* pairs : {&read.must, &read.should, &read.must_not}) {
    for (const Pair& pair : *pairs) read.str_keys &= pair.hash != -1;
  }
  return read;
}

// The chunk's value for a pair whose key is an exact str (its hash computed once), read from an exact
// dict, borrowed (None when missing).
inline PyObject* dict_value(PyObject* metadata, const Pair& pair) {
  PyObject* v = _PyDict_GetItem_KnownHash(metadata, pair.key.ptr(), pair.hash);
  if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return v ? v : Py_None;
}

// The chunk's value for a key (None when the metadata has no such key), held: comparing it may run Python
// code that removes it from the metadata.
py::object value_of(py::handle metadata, const Pair& pair) {
  if (!PyDict_CheckExact(metadata.ptr())) return rt::call_method(metadata, SORVEX_STR("get"), {pair.key});
  if (pair.hash != -1) return py::reinterpret_borrow<py::object>(dict_value(metadata.ptr(), pair));
  PyObject* v = PyDict_GetItemWithError(metadata.ptr(), pair.key.ptr());
  if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(v ? v : Py_None);
}

// One of the exact built-in types the filter compares itself (see Kind).
inline bool exact_builtin(PyObject* o) {
  const PyTypeObject* type = Py_TYPE(o);
  return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
         o == Py_None;
}

// a == b where `a` is borrowed from a dict: the exact built-in types compare without running Python code,
// so only another type is held for the interpreter's ==.
inline bool equals_borrowed(PyObject* a, const Value& b) {
  if (a == b.object.ptr()) return true;
  if (!exact_builtin(a) || b.kind == Kind::Other) {
    const py::object held = py::reinterpret_borrow<py::object>(a);
    return equals(held.ptr(), b);
  }
  return equals(a, b);
}

// must / must_not / should, where `matches_pair(pair)` tells whether the chunk's value equals the pair's.
template <class PairTest>
bool passes(const Filter& f, PairTest matches_pair) {
  for (const Pair& pair : f.must) {
    if (!matches_pair(pair)) return false;
  }
  for (const Pair& pair : f.must_not) {
    if (matches_pair(pair)) return false;
  }
  if (f.should.empty()) return true;
  for (const Pair& pair : f.should) {
    if (matches_pair(pair)) return true;
  }
  return false;
}

// Whether the metadata (held by the caller) passes the filter, each value read as it is when its pair is
// compared. An exact dict under a filter of exact-str keys is read by the keys' hashes and its values
// compared borrowed; anything else through value_of.
bool matches_metadata(const py::object& metadata, const Filter& f) {
  if (PyDict_CheckExact(metadata.ptr()) && f.str_keys) {
    return passes(f, [&](const Pair& p) { return equals_borrowed(dict_value(metadata.ptr(), p), p.value); });
  }
  return passes(f, [&](const Pair& p) { return equals(value_of(metadata, p).ptr(), p.value); });
}

// The metadata is read afresh from the chunk for every test, and each value from the metadata as it is
// when that pair is compared: a later change to a chunk's metadata is always seen.
bool matches(py::handle chunk, const Filter& f) {
  PyObject* read = PyObject_GetAttr(chunk.ptr(), SORVEX_STR("metadata").ptr());
  if (read == nullptr) throw py::error_already_set();
  return matches_metadata(py::reinterpret_steal<py::object>(read), f);
}

// ---- the filter walk ----------------------------------------------------------------------------------------

// Whether reading `metadata` from an instance of `type` runs no Python code: the type reads attributes
// generically and has nothing under that name (no property, no descriptor of any kind), so the value comes
// from the instance's own storage. The last type proven is remembered by its version tag.
class PlainMetadata {
 public:
  bool proven(PyTypeObject* type) {
    if (type == type_ && rt::type_version(type) == version_) return true;
    type_ = nullptr;
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (_PyType_Lookup(type, SORVEX_STR("metadata").ptr()) != nullptr) return false;  // assigns the tag
    version_ = rt::type_version(type);
    if (version_ == 0) return false;
    type_ = type;
    return true;
  }

 private:
  PyTypeObject* type_ = nullptr;
  unsigned int version_ = 0;
};

// The outcome of `matches` where finding it runs no Python code: a chunk of a proven type, whose metadata
// is an exact dict read by exact-str keys, with values of the exact built-in kinds. Empty when the test
// needs the interpreter (it has then run nothing: everything it read is read again by `matches`).
std::optional<bool> matches_quietly(PyObject* chunk, const Filter& f, PlainMetadata& plain) {
  if (!f.str_keys || !plain.proven(Py_TYPE(chunk))) return std::nullopt;
  PyObject* read = PyObject_GetAttr(chunk, SORVEX_STR("metadata").ptr());
  if (read == nullptr) throw py::error_already_set();
  const py::object metadata = py::reinterpret_steal<py::object>(read);
  if (!PyDict_CheckExact(read)) return std::nullopt;
  bool quiet = true;
  const bool passed = passes(f, [&](const Pair& p) {
    if (!quiet || p.value.kind == Kind::Other) return quiet = false;
    PyObject* value = dict_value(read, p);
    if (!exact_builtin(value)) return quiet = false;
    return equals(value, p.value);  // both of the exact built-in kinds: no Python code
  });
  if (!quiet) return std::nullopt;
  return passed;
}

// The chunks that pass the filter, with their rows, in order.
struct Passing {
  std::vector<size_t> rows;
  std::vector<py::object> chunks;
};

// Tests the store's chunks, each exactly as `matches` does (the chunk's metadata as it is when the row's
// turn comes, each value as it is when its pair is compared), and keeps the ones that pass, held. The
// answer is about the chunks as they were when the walk began: the first test that needs the interpreter
// (whose code may change the store's list) takes a snapshot of the list before it runs, and the walk goes
// on in the snapshot. Until then nothing has run, the list is as it was, and it is read in place: most
// walks never need the copy, which costs a pass over every chunk.
Passing passing_chunks(const py::list& chunks, const Filter& f) {
  const size_t n = static_cast<size_t>(PyList_GET_SIZE(chunks.ptr()));
  Passing passing;
  passing.rows.reserve(n / 8 + 16);
  passing.chunks.reserve(n / 8 + 16);
  PlainMetadata plain;
  py::object snapshot;  // a tuple, taken by the first test that needs the interpreter
  PyObject* const* items = reinterpret_cast<PyListObject*>(chunks.ptr())->ob_item;
  constexpr size_t kAhead = 8;  // chunks are scattered in memory: ask for the next ones early
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const char* next = reinterpret_cast<const char*>(items[i + kAhead]);
      __builtin_prefetch(next);
      __builtin_prefetch(next - 32);  // the interpreter keeps an instance's attribute storage just before it
    }
    std::optional<bool> passed;
    if (!snapshot) passed = matches_quietly(items[i], f, plain);
    if (!passed) {
      if (!snapshot) {
        snapshot = snapshot_of(chunks);
        items = &PyTuple_GET_ITEM(snapshot.ptr(), 0);
      }
      passed = matches(items[i], f);
    }
    if (*passed) {
      passing.rows.push_back(i);
      passing.chunks.push_back(py::reinterpret_borrow<py::object>(items[i]));
    }
  }
  return passing;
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

  Filter f;
  if (!metadata_filter.is_none()) f = read_filter(metadata_filter);
  const bool all_rows = f.empty();

  py::list chunks = chunks_of(self);
  TableRef ref = table_of(self);
  TablePtr table = *ref.table;  // this scan's own reference: a concurrent write then copies
  check_paired(chunks, *table);

  // The filter may run Python code (==, a metadata property) that changes the store's list: the results
  // are the chunks it tested, held as they passed (the list as it was when the walk began).
  Passing passing;
  std::vector<core::Hit> hits;
  if (!all_rows) passing = passing_chunks(chunks, f);
  const size_t candidates = all_rows ? table->size() : passing.rows.size();
  size_t keep = candidates;
  if (limited) {
    keep = k >= 0 ? std::min(candidates, static_cast<size_t>(k))
                  : (static_cast<size_t>(-(k + 1)) + 1 >= candidates ? 0 : candidates + static_cast<size_t>(k));
  }
  if (keep > 0) {
    py::gil_scoped_release release;
    hits = core::top_k(*table, query, passing.rows, all_rows, keep);
  }

  // Without a filter no Python code ran since the list was read, but other threads may have run while the
  // scan had the lock released: every hit's chunk is taken (and held) before any with_score runs.
  std::vector<py::object> found;
  found.reserve(hits.size());
  for (const core::Hit& hit : hits) {
    if (!all_rows) {
      const auto at = std::lower_bound(passing.rows.begin(), passing.rows.end(), hit.row);
      found.push_back(passing.chunks[static_cast<size_t>(at - passing.rows.begin())]);
    } else if (hit.row < static_cast<size_t>(PyList_GET_SIZE(chunks.ptr()))) {
      const Py_ssize_t row = static_cast<Py_ssize_t>(hit.row);
      found.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(chunks.ptr(), row)));
    } else {
      throw py::value_error("The store's chunks changed during the search.");
    }
  }
  for (size_t i = 0; i < hits.size(); ++i) {
    found[i] = rt::call_method(found[i], SORVEX_STR("with_score"), {py::float_(hits[i].score)});
  }
  return rt::make_ok(list_of(found));
}

py::object add(py::object self, py::object chunks, py::object embeddings) {
  // Everything is read and converted before the store changes; a failure part-way leaves it as it was.
  // The chunks are the ones given when the call began (a snapshot): reading their ids runs Python code.
  PyObject* seq = PySequence_Fast(chunks.ptr(), "chunks must be a sequence of Chunk.");
  if (seq == nullptr) throw py::error_already_set();
  py::tuple given = snapshot_of(py::reinterpret_steal<py::object>(seq));
  const Py_ssize_t n = PyTuple_GET_SIZE(given.ptr());
  std::vector<py::object> ids;
  ids.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) ids.push_back(SORVEX_ATTR(py::handle(PyTuple_GET_ITEM(given.ptr(), i)), "id"));
  // A 2-D float32/float64 array goes straight into the table; anything else is converted beside it first.
  NumberBuffer matrix;
  const bool direct = matrix.open(embeddings.ptr(), 2);
  core::VectorTable staged;
  if (direct) {
    if (matrix.view.shape[0] != n) throw py::value_error(count_mismatch(matrix.view.shape[0], n));
  } else {
    staged = read_embeddings(embeddings, n);
  }

  // From here on no Python code runs until the add is complete (after the two attribute reads).
  py::list stored = chunks_of(self);
  TableRef ref = table_of(self);
  TablePtr& table = *ref.table;
  check_paired(stored, *table);
  const size_t rows = direct ? static_cast<size_t>(matrix.view.shape[0]) : staged.size();
  const size_t components = direct ? rows * static_cast<size_t>(matrix.view.shape[1]) : staged.component_count();
  if (table.use_count() > 1) {  // a scan still reads the current table: continue on a copy with room
    auto fresh = std::make_shared<core::VectorTable>();
    fresh->reserve_more(table->size() + rows, table->component_count() + components);
    fresh->append(*table);
    table = std::move(fresh);
  }
  const size_t before = table->size();
  try {
    if (direct) {
      append_matrix(*table, matrix);
    } else {
      table->reserve_more(rows, components);
    }
    const Py_ssize_t end = PyList_GET_SIZE(stored.ptr());
    if (PyList_SetSlice(stored.ptr(), end, end, given.ptr()) < 0) throw py::error_already_set();
  } catch (...) {
    table->truncate(before);
    throw;
  }
  if (!direct) table->append(staged);  // cannot fail: the room is reserved
  return rt::make_ok(list_of(ids));
}

py::object remove(py::object self, py::object ids) {
  PyObject* set = PySet_New(ids.ptr());
  if (set == nullptr) throw py::error_already_set();
  py::object listed = py::reinterpret_steal<py::object>(set);

  py::list stored = chunks_of(self);
  TableRef ref = table_of(self);
  check_paired(stored, **ref.table);
  // The ids are read (and compared) from a snapshot: a property or __eq__ may run any Python code, even
  // another operation on this store, which the checks after the loop catch.
  py::tuple snapshot = snapshot_of(stored);
  const Py_ssize_t n = PyTuple_GET_SIZE(snapshot.ptr());
  std::vector<size_t> kept;
  std::vector<py::object> kept_chunks;
  kept.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    py::handle chunk = PyTuple_GET_ITEM(snapshot.ptr(), i);
    py::object id = SORVEX_ATTR(chunk, "id");
    int found = PySet_Contains(set, id.ptr());
    if (found < 0) throw py::error_already_set();
    if (!found) {
      kept.push_back(static_cast<size_t>(i));
      kept_chunks.push_back(py::reinterpret_borrow<py::object>(chunk));
    }
  }
  const auto unchanged = [&] {
    return PyList_GET_SIZE(stored.ptr()) == n && (*ref.table)->size() == static_cast<size_t>(n);
  };
  if (!unchanged()) throw py::value_error("The store's chunks changed during the delete.");

  // Storing the list may run Python code too (a subclass's __setattr__): the table is checked once more
  // after it, and changed only then, with nothing else running.
  self.attr(SORVEX_STR("_chunks")) = list_of(kept_chunks);
  if (!unchanged()) throw py::value_error("The store's chunks changed during the delete.");
  TablePtr& table = *ref.table;
  if (table.use_count() > 1) {  // a scan still reads the current table: build the kept one beside it
    auto fresh = std::make_shared<core::VectorTable>();
    size_t components = 0;
    for (size_t row : kept) components += table->length(row);
    fresh->reserve_more(kept.size(), components);
    for (size_t row : kept) fresh->add(table->data(row), table->length(row));
    table = std::move(fresh);
  } else {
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
  return rt::err_from(failure, sorvex::contracts::family_class(sorvex::contracts::Family::vector_store));
}

// Like `async def` bodies, the work happens when the coroutine runs; none of them suspends.
rt::Task<py::object> search_task(py::object self, py::object embedding, py::object top_k, py::object filter) {
  co_return guarded(&search, std::move(self), std::move(embedding), std::move(top_k), std::move(filter));
}

rt::Task<py::object> add_task(py::object self, py::object chunks, py::object embeddings) {
  co_return guarded(&add, std::move(self), std::move(chunks), std::move(embeddings));
}

rt::Task<py::object> delete_body(py::object self, py::object ids) {
  co_return guarded(&remove, std::move(self), std::move(ids));
}

rt::Task<py::object> delete_task(py::object self, py::object ids) {
  sorvex::stores::refuse_text_ids(ids);
  return delete_body(std::move(self), std::move(ids));
}

py::list embeddings_of(py::object self) {
  TableRef ref = table_of(self);
  // Its own reference: making the floats may start a collection whose finalizers run Python code, and a
  // write from there then works on a copy instead of moving these rows.
  const TablePtr table = *ref.table;
  std::vector<py::object> rows;
  rows.reserve(table->size());
  for (size_t r = 0; r < table->size(); ++r) {
    const size_t n = table->length(r);
    std::vector<py::object> row;
    row.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      PyObject* value = PyFloat_FromDouble(table->data(r)[i]);
      if (value == nullptr) throw py::error_already_set();
      row.push_back(py::reinterpret_steal<py::object>(value));
    }
    rows.push_back(list_of(row));
  }
  return list_of(rows);
}

// _cosine(a, b): the cosine rule over two vectors in double precision.
double cosine_of(py::object a, py::object b) {
  std::vector<double> x, y;
  read_vector(a, x, vector_place);
  read_vector(b, y, vector_place);
  return core::cosine(x, y);
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_vector_stores_in_memory, m) {
  namespace store = sorvex::contracts::vector_store;
  kit::Adapter(m, kit::adapters::InMemoryVectorStore, kStoreDoc)
      .init([](py::object self, py::kwargs) {
        self.attr("_chunks") = py::list();
        self.attr("_vectors") = new_table_capsule();
      })
      .task<store::asimilarity_search>(search_task)
      .task<store::aadd_chunks>(add_task)
      .task<store::adelete>(delete_task)
      .constant("_embeddings", rt::builtin("property")(rt::method("_embeddings", &embeddings_of)))
      .define();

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
      "The number of threads a large scan is split over; given a number, sets it first (0: the default, the CPUs "
      "the process may use, at most 16).",
      py::arg("threads") = py::none());
}
