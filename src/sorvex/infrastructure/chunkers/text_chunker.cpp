// sorvex.infrastructure.chunkers.text_chunker: TextChunker, fixed-size character chunks with an optional
// overlap, registered as the "text" chunker.
//
// The chunk texts of a str are cut straight from the interpreter's own storage (one, two or four bytes per
// code point): offsets are code points, so astral characters and lone surrogates fall exactly where
// `text[start:end]` puts them. One pass over the text records the storage class of every block of
// gcd(size, step) code points; each chunk's class is the widest of its blocks, so each result is made at
// once in the narrowest storage, as the interpreter's own slicing makes it, and filled by one copy.
//
// Every list made here stays out of the garbage collector's sight until each of its slots holds a finished
// object: the strings are filled with the interpreter lock released, and slicing a sequence or making the
// records may run Python code, so another thread (a memory profiler walking gc.get_objects(), say) could
// otherwise reach an empty slot or a string not yet filled.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/chunking.hpp"
#include "core/uuid.hpp"
#include "runtime/fields.hpp"
#include "sorvex/infrastructure/adapter.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;
namespace contracts = sorvex::contracts;
namespace core = sorvex::core;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kChunkerDoc =
    "Splits a document into fixed-size character chunks with optional overlap.\n"
    "Pattern: Strategy.";

constexpr const char* kSplitDoc =
    "_split(text, size, step) -> list[str]\n\n"
    "The texts TextChunker.chunk cuts a str into: text[start:end] for the windows of `size` code points\n"
    "that start every `step` code points, up to the first one that reaches the end. Private; for the\n"
    "benchmark and the tests.";

// Below this many code points the work is too short to be worth handing the interpreter lock to others.
constexpr std::size_t kReleaseChars = std::size_t{1} << 16;
// Chunk strings are made and filled in batches of about this many code points.
constexpr std::size_t kBatchChars = std::size_t{1} << 17;

py::object steal(PyObject* o) {
  if (o == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// A new list of `n` empty slots, each to be set once, that the garbage collector does not know of yet:
// nobody can find it through gc.get_objects() or gc.get_referrers() while it is filled. publish() hands
// it to the collector once every slot is set; a list dropped before that is freed as usual.
py::list new_list(std::size_t n) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (list == nullptr) throw py::error_already_set();
  PyObject_GC_UnTrack(list);
  return py::reinterpret_steal<py::list>(list);
}

py::list publish(py::list list) {
  PyObject_GC_Track(list.ptr());
  return list;
}

// Runs `work` without the interpreter lock when `unlock` is set (long work), else as it is.
template <class F>
void maybe_unlocked(bool unlock, F&& work) {
  if (unlock) {
    py::gil_scoped_release unlocked;
    work();
  } else {
    work();
  }
}

// The chunk texts of `text` (a str) as new exact strs, each equal to text[start:end], in a list not yet
// published to the collector (see new_list).
//
// Batch after batch of chunks: the strings are made holding the lock (each in the storage class of its
// widest block), then, without the lock, filled, and the blocks of the next batch measured; the text is
// read from memory once for both, and each batch's strings are still in cache when they are filled.
py::list split_text(py::handle text, std::size_t size, std::size_t step) {
  PyObject* t = text.ptr();
  const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(t));
  const core::ChunkGrid grid(length, size, step);
  const std::size_t n = grid.count();
  py::list list = new_list(n);
  if (n == 0) return list;
  if (n == 1 && PyUnicode_CheckExact(t)) {  // text[0:len(text)] is the text itself
    PyList_SET_ITEM(list.ptr(), 0, Py_NewRef(t));
    return list;
  }
  const int kind = PyUnicode_KIND(t);
  const auto* data = static_cast<const char*>(PyUnicode_DATA(t));
  const bool ascii = PyUnicode_IS_ASCII(t);  // then every chunk is ASCII too: nothing to measure
  const bool unlock = length >= kReleaseChars;
  const std::size_t per_batch = std::max<std::size_t>(1, kBatchChars / size);

  std::vector<std::uint8_t> widths(ascii ? 0 : grid.block_count());
  std::size_t measured = 0;  // blocks [0, measured) have their width
  auto measure = [&](std::size_t chunks) {  // the blocks that chunks [0, chunks) touch
    if (ascii) return;
    std::size_t needed = grid.block_end(chunks - 1);
    core::block_widths(data, kind, grid, measured, needed, widths.data());
    measured = needed;
  };

  struct Fill {
    std::size_t start, count;
    void* to;
    int to_kind;
  };
  std::vector<Fill> batch;
  batch.reserve(std::min(n, per_batch));
  std::size_t i = 0, batch_end = std::min(n, per_batch);
  maybe_unlocked(unlock, [&] { measure(batch_end); });
  while (i < n) {
    batch.clear();
    for (; i < batch_end; ++i) {
      const std::size_t start = grid.start(i), count = grid.end(i) - start;
      if (count == 1) {  // the interpreter's slice gives its shared one-character string here
        PyObject* one = PyUnicode_Substring(t, static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(start + 1));
        if (one == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), one);
        continue;
      }
      const core::Width width = ascii ? core::Width::kAscii : core::window_width(widths.data(), grid, i);
      PyObject* piece = PyUnicode_New(static_cast<Py_ssize_t>(count), core::max_char_of(width));
      if (piece == nullptr) throw py::error_already_set();
      // Only the untracked list holds it, so nobody else can reach it: it may be filled without the lock.
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), piece);
      batch.push_back({start, count, PyUnicode_DATA(piece), static_cast<int>(PyUnicode_KIND(piece))});
    }
    batch_end = std::min(n, batch_end + per_batch);
    maybe_unlocked(unlock, [&] {
      for (const Fill& f : batch) core::copy_code_points(data + f.start * kind, kind, f.count, f.to, f.to_kind);
      if (i < n) measure(batch_end);
    });
  }
  return list;
}

// The chunks of any other content (a str subclass, a sequence) as `content[start:end]`, through its own
// slicing; `length` is its len(). The list is not yet published to the collector (see new_list).
py::list split_sequence(py::handle content, std::size_t length, std::size_t size, std::size_t step) {
  const core::ChunkGrid grid(length, size, step);
  py::list list = new_list(grid.count());
  for (std::size_t i = 0; i < grid.count(); ++i) {
    py::object start = steal(PyLong_FromSize_t(grid.start(i)));
    py::object end = steal(PyLong_FromSize_t(grid.end(i)));
    py::object slice = steal(PySlice_New(start.ptr(), end.ptr(), nullptr));
    PyObject* piece = PyObject_GetItem(content.ptr(), slice.ptr());
    if (piece == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), piece);
  }
  return list;
}

// A positive C size from an attribute or argument holding an integer; values beyond the C range are
// clamped, which is the same as no limit for any text that fits in memory.
std::size_t positive_size(py::handle value, const char* message) {
  Py_ssize_t v = PyNumber_AsSsize_t(value.ptr(), nullptr);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (v <= 0) throw py::value_error(message);
  return static_cast<std::size_t>(v);
}

// {**metadata}, with the interpreter's text for something that is not a mapping.
py::dict copy_mapping(py::handle metadata) {
  py::dict copy;
  if (PyDict_Update(copy.ptr(), metadata.ptr()) == 0) return copy;
  bool missing_attribute = PyErr_ExceptionMatches(PyExc_AttributeError);
  py::error_already_set failure;  // takes the error off the thread before the object is asked anything else
  if (missing_attribute && !py::hasattr(metadata, "keys")) {
    throw py::type_error(std::string("'") + Py_TYPE(metadata.ptr())->tp_name + "' object is not a mapping");
  }
  throw failure;
}

// A Chunk made as object.__new__(Chunk) and filled field by field as its __init__ would (`self.id = id`,
// ...), without running it: Chunk's __init__ only stores its fields. (object.__new__ also prepares the
// instance's own attribute storage, which bare allocation skips on 3.11: each store would build a dict.)
py::object new_chunk(py::handle cls, std::initializer_list<std::pair<py::handle, py::handle>> fields) {
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  py::object obj = steal(type->tp_new(type, py::tuple().ptr(), nullptr));
  for (const auto& [name, value] : fields) {
    if (PyObject_GenericSetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
  }
  return obj;
}

// A new random version-4 UUID as an ASCII str.
py::object new_id() {
  py::object id = steal(PyUnicode_New(36, 127));
  core::format_uuid(core::uuid4_bytes(), static_cast<char*>(PyUnicode_DATA(id.ptr())));
  return id;
}

py::object chunk_document(py::handle self, py::handle document) {
  py::object content = SORVEX_ATTR(document, "content");
  std::size_t size = positive_size(SORVEX_ATTR(self, "_chunk_size"), "chunk_size must be > 0.");
  std::size_t step =
      positive_size(SORVEX_ATTR(self, "_step"), "chunk_overlap must be >= 0 and < chunk_size.");
  // Exact strs are cut from their storage; anything else through its own len() and slicing.
  const bool exact = PyUnicode_CheckExact(content.ptr());
  const Py_ssize_t length = exact ? PyUnicode_GET_LENGTH(content.ptr()) : PyObject_Size(content.ptr());
  if (length < 0) throw py::error_already_set();
  py::list pieces = exact ? split_text(content, size, step)
                          : split_sequence(content, static_cast<std::size_t>(length), size, step);
  const auto n = static_cast<std::size_t>(PyList_GET_SIZE(pieces.ptr()));
  if (n == 0) return rt::make_ok(publish(std::move(pieces)));

  py::object document_id = SORVEX_ATTR(document, "id");
  // Each chunk's map is {**document.metadata, "chunk_start": start, "chunk_end": end}: the two offset keys
  // go in now, so every copy keeps the same order and only has its two values replaced.
  py::dict base = copy_mapping(SORVEX_ATTR(document, "metadata"));
  py::handle start_key = SORVEX_STR("chunk_start"), end_key = SORVEX_STR("chunk_end");
  base[start_key] = py::none();
  base[end_key] = py::none();

  const core::ChunkGrid grid(static_cast<std::size_t>(length), size, step);
  py::handle chunk_class = SORVEX_CACHED_ATTR("sorvex.domain.entities.chunk", "Chunk");
  py::object score = py::float_(0.0);
  py::list chunks = new_list(n);
  for (std::size_t i = 0; i < n; ++i) {
    py::object metadata = steal(PyDict_Copy(base.ptr()));
    py::object start = steal(PyLong_FromSize_t(grid.start(i)));
    py::object end = steal(PyLong_FromSize_t(grid.end(i)));
    if (PyDict_SetItem(metadata.ptr(), start_key.ptr(), start.ptr()) < 0 ||
        PyDict_SetItem(metadata.ptr(), end_key.ptr(), end.ptr()) < 0) {
      throw py::error_already_set();
    }
    py::object chunk = new_chunk(chunk_class, {{SORVEX_STR("id"), new_id()},
                                               {SORVEX_STR("content"), PyList_GET_ITEM(pieces.ptr(), i)},
                                               {SORVEX_STR("document_id"), document_id},
                                               {SORVEX_STR("score"), score},
                                               {SORVEX_STR("metadata"), metadata}});
    // Kept out of the collector's sight while the list fills: a long document makes enough records to
    // trigger collections, which would otherwise walk every chunk made so far, again and again. Nothing
    // made here can be part of a cycle yet, and nobody else can reach these records before the list is
    // published.
    PyObject_GC_UnTrack(chunk.ptr());
    PyList_SET_ITEM(chunks.ptr(), static_cast<Py_ssize_t>(i), chunk.release().ptr());
  }
  for (std::size_t i = 0; i < n; ++i) PyObject_GC_Track(PyList_GET_ITEM(chunks.ptr(), static_cast<Py_ssize_t>(i)));
  return rt::make_ok(publish(std::move(chunks)));
}

// Any ordinary error while chunking becomes Err(ChunkingError(str(error))); cancellation and interrupts
// go on unchanged.
py::object chunk(py::object self, py::object document) {
  py::object failure;
  try {
    return chunk_document(self, document);
  } catch (...) {
    failure = rt::exception_from_current();
  }
  return rt::err_from(failure, contracts::family_class(contracts::Family::chunking));
}

// operator.index(value) as an exact int, or TypeError naming the argument.
py::object integer_argument(py::handle value, const char* name) {
  if (!PyIndex_Check(value.ptr())) {
    throw py::type_error(std::string(name) + " must be an integer, not '" + Py_TYPE(value.ptr())->tp_name + "'");
  }
  return steal(PyNumber_Index(value.ptr()));
}

void init(py::object self, py::object chunk_size, py::object chunk_overlap) {
  py::object size = integer_argument(chunk_size, "chunk_size");
  py::object overlap = integer_argument(chunk_overlap, "chunk_overlap");
  py::int_ zero(0);
  if (size <= zero) throw py::value_error("chunk_size must be > 0.");
  if (overlap < zero || overlap >= size) throw py::value_error("chunk_overlap must be >= 0 and < chunk_size.");
  self.attr("_chunk_size") = size;
  self.attr("_chunk_overlap") = overlap;
  self.attr("_step") = size - overlap;
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_chunkers_text_chunker, m) {
  kit::Adapter(m, kit::adapters::TextChunker, kChunkerDoc)
      .init(&init, py::arg("chunk_size") = 1000, py::arg("chunk_overlap") = 0)
      .sync<contracts::chunker::chunk>(chunk)
      .doc("chunk", "Return Ok(the document's chunks, windows of chunk_size characters) or Err(ChunkingError).")
      .define();  // registered as "text"

  rt::def(
      m, "_split",
      [](py::str text, Py_ssize_t size, Py_ssize_t step) {
        if (size <= 0 || step <= 0) throw py::value_error("size and step must be > 0");
        return publish(split_text(text, static_cast<std::size_t>(size), static_cast<std::size_t>(step)));
      },
      kSplitDoc, py::arg("text"), py::arg("size"), py::arg("step"));
}
