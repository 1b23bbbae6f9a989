// sorvex.application.indexer: Indexer, the write path: chunk a document, embed the chunk texts batch by
// batch, store each batch with its vectors.
#include <algorithm>
#include <string>

#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/domain/interfaces/operations.hpp"

namespace contracts = sorvex::contracts;

namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {

// Turns documents into stored chunks with vectors and gathers the ids that the store reports.
// index_many calls index for each document, index passes the chunker's output to index_chunks, and
// index_chunks embeds and stores the slices that batched cuts. These calls go through the Python
// object's attributes, so a subclass can override a single step. An adapter's Err is returned as
// the result, whereas a missing chunker or a bad batch size raises. Nothing here undoes batches
// stored before a failure, and the ids gathered up to then are dropped.
constexpr const char* kIndexerDoc =
    "Chunks, embeds and stores documents.\n"
    "SRP: the indexing write path. Does NOT query or rerank.\n"
    "Pattern: Template Method (chunk -> embed -> store, batch by batch).\n\n"
    "Chunks go to the embedder and the store batch_size at a time (64 unless set), strictly in sequence;\n"
    "the first Err of an adapter ends the operation and is returned. An embedder that returns a number of\n"
    "vectors different from the number of chunks in the batch ends it with Err(EmbeddingError) before the\n"
    "store is called.";

constexpr const char* kNoChunker =
    "Indexer.index() requires a chunker. Pass chunker= at construction, or call index_chunks() with "
    "pre-made chunks.";


// A batch size is a whole number of at least 1 (bool is not a number of chunks).
void check_batch_size(const py::object& size) {
  // Python's bool is a subclass of int, so the first test alone would accept True as a size of 1.
  bool whole = PyLong_Check(size.ptr()) && !PyBool_Check(size.ptr());
  // The type is tested before the comparison, so that a text or None gives the ValueError below
  // and not a TypeError from comparing it with a number.
  if (!whole || size < py::int_(1)) {
    throw py::value_error("batch_size must be a whole number >= 1, got " + py::repr(size).cast<std::string>() + ".");
  }
}

py::list batched(py::object self, py::object items, py::object size) {
  // A size of None or 0 means the indexer's own; slices as items[i:i + n] for i in range(0, len(items), n).
  int given = PyObject_IsTrue(size.ptr());
  if (given < 0) throw py::error_already_set();
  Py_ssize_t step = (given ? size : self.attr("_batch_size")).cast<Py_ssize_t>();
  py::list batches;
  Py_ssize_t total = py::len(items);
  // With 150 items and a step of 64 the slices are 0:64, 64:128 and 128:150. A negative size gives
  // no batches at all, because of the test on step. Taking the smaller of step and what is left
  // keeps the slice's end within total, so a huge size cannot overflow the sum.
  for (Py_ssize_t start = 0; step > 0 && start < total; start += step) {
    batches.append(items[py::slice(start, start + std::min(step, total - start), 1)]);
  }
  return batches;
}

// The texts keep the order of the batch, which is what lets each vector be matched to its chunk by
// position.
py::list contents(const py::object& batch) {
  py::list texts;
  for (py::handle chunk : batch) texts.append(chunk.attr("content"));
  return texts;
}

// Err(EmbeddingError) when the embedder's vectors do not pair one to one with the batch's chunks.
py::object count_mismatch(const py::object& vectors, const py::object& batch) {
  Py_ssize_t got = py::len(vectors), want = py::len(batch);
  // Equal counts give a null object, not None, and the caller's `if` tests for exactly that.
  if (got == want) return py::object();
  std::string message = "Embedder returned " + std::to_string(got) + " vectors for a batch of " +
                        std::to_string(want) + " chunks.";
  return rt::make_err(contracts::family_class(contracts::Family::embedding)(message));
}

// The list is changed in place: the parameter is another reference to the caller's list, so
// callers may ignore the returned value.
py::object extend(py::list ids, const py::object& more) {
  ids.attr("extend")(more);
  return ids;
}

rt::Task<py::object> index_chunks(py::object self, py::object chunks) {
  rt::Held<py::list> ids;
  // An empty input is a success with no ids, and neither the embedder nor the store is called.
  if (py::len(chunks) == 0) co_return rt::make_ok(ids);
  rt::Held<> embedder = self.attr("_embedder");
  rt::Held<> store = self.attr("_store");
  // The batches' iterator is a local the collector sees (a range-for would keep it out of sight).
  rt::Held<> batches = py::iter(self.attr("_batched")(chunks));
  while (true) {
    // PyIter_Next gives null both at the end and on an error, so the error indicator has to be
    // read before the loop is left.
    rt::Held<> batch = py::reinterpret_steal<py::object>(PyIter_Next(batches.ptr()));
    if (!batch) {
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    py::object embedding = contracts::call_positional<contracts::embedder::embed_documents>(embedder, contents(batch));
    rt::Held<> embedded = co_await rt::await_py(std::move(embedding));
    if (rt::is_err(embedded)) co_return embedded;
    rt::Held<> vectors = embedded.attr("value");
    // The comparison comes after the Err test, because only a successful result is read for its
    // vectors.
    if (rt::Held<> mismatch = count_mismatch(vectors, batch)) co_return mismatch;
    py::object adding = contracts::call_positional<contracts::vector_store::aadd_chunks>(store, batch, vectors);
    rt::Held<> stored = co_await rt::await_py(std::move(adding));
    if (rt::is_err(stored)) co_return stored;
    // The returned ids are the ones the store gives in its result, not ids read from the chunks.
    extend(ids, stored.attr("value"));
  }
  co_return rt::make_ok(ids);
}

rt::Task<py::object> index(py::object self, py::object document) {
  rt::Held<> chunker = self.attr("_chunker");
  // The chunker is optional at construction because index_chunks works without one, so its absence
  // matters only here.
  if (chunker.is_none()) throw py::value_error(kNoChunker);
  // The chunker's result is used at once, without an await, unlike those of the embedder and the
  // store.
  rt::Held<> chunked = contracts::call_positional<contracts::chunker::chunk>(chunker, document);
  if (rt::is_err(chunked)) co_return chunked;
  py::object indexing = self.attr("index_chunks")(chunked.attr("value"));
  co_return co_await rt::await_py(std::move(indexing));
}

rt::Task<py::object> index_many(py::object self, py::object documents) {
  rt::Held<py::list> ids;
  // A document is finished before the next one starts. If the third of five gives an Err, the
  // first two have been stored and the last two are never begun.
  for (py::handle document : documents) {
    py::object indexing = self.attr("index")(document);
    rt::Held<> result = co_await rt::await_py(std::move(indexing));
    if (rt::is_err(result)) co_return result;
    extend(ids, result.attr("value"));
  }
  co_return rt::make_ok(ids);
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(application_indexer, m) {
  py::dict ns;
  ns["__init__"] = rt::method(
      "__init__",
      [](py::object self, py::object embedder, py::object store, py::object chunker, py::object batch_size) {
        // A rejected size raises before any attribute is set.
        check_batch_size(batch_size);
        self.attr("_embedder") = embedder;
        self.attr("_store") = store;
        self.attr("_chunker") = chunker;
        self.attr("_batch_size") = batch_size;
      },
      py::arg("embedder"), py::arg("store"), py::arg("chunker") = py::none(), py::arg("batch_size") = 64);
  ns["index_chunks"] = rt::method(
      "index_chunks",
      [](py::object self, py::object chunks) {
        return rt::to_coroutine(index_chunks(std::move(self), std::move(chunks)), "Indexer.index_chunks");
      },
      py::arg("chunks"));
  ns["index"] = rt::method(
      "index",
      [](py::object self, py::object document) {
        return rt::to_coroutine(index(std::move(self), std::move(document)), "Indexer.index");
      },
      py::arg("document"));
  ns["index_many"] = rt::method(
      "index_many",
      [](py::object self, py::object documents) {
        return rt::to_coroutine(index_many(std::move(self), std::move(documents)), "Indexer.index_many");
      },
      py::arg("documents"));
  ns["_batched"] = rt::method("_batched", &batched, py::arg("items"), py::arg("size") = py::none());
  ns["index_chunks"].attr("__doc__") = "Embed and store chunks in batches; returns Ok(stored ids) or the first Err.";
  ns["index"].attr("__doc__") = "Chunk, embed and store one document; returns Ok(stored ids) or the first Err.";
  ns["index_many"].attr("__doc__") = "Index documents one after another; returns Ok(the ids of all) or the first Err.";
  rt::define_class(m, "Indexer", kIndexerDoc, ns);
}
