// Pieces the service vector stores share: the VectorStoreError family, the count check of a write, snapshots
// of caller-given sequences and mappings, chunk records, client-manager classes and the coroutine shape of an
// operation that runs synchronously and reports failures as Err.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/records.hpp"
#include "sorvex/infrastructure/adapter.hpp"

namespace sorvex::stores {

namespace rt = sorvex::rt;
namespace kit = sorvex::kit;

// sorvex.shared.errors.VectorStoreError.
py::handle vector_store_error();

// Err(VectorStoreError("Got N embeddings for M chunks.")) when the counts differ, else an empty object. A
// batch whose counts differ cannot be paired safely, so the stores write nothing for it.
py::object count_mismatch(size_t chunks, size_t embeddings);

// tuple(seq): a snapshot that no later Python code (a property, __float__, ...) can resize under us.
py::tuple snapshot(py::handle seq);

// The (key, value) pairs of mapping.items(), taken before any of them is used.
std::vector<std::pair<py::object, py::object>> entries(py::handle mapping);

// A Chunk record filled directly (its __init__ only stores).
py::object make_chunk(py::handle id, py::handle content, py::handle document_id, py::handle score,
                      py::handle metadata);

// A top_k of exactly the integer 0: the search asks for nothing, and the stores answer Ok([]) without a
// call (several services refuse a limit of 0).
inline bool asks_for_nothing(py::handle top_k) {
  if (!PyLong_CheckExact(top_k.ptr())) return false;
  int overflow = 0;
  return PyLong_AsLongAndOverflow(top_k.ptr(), &overflow) == 0 && overflow == 0;  // an exact int never fails here
}

// str(value): the text form of a value (text unchanged, 3.0 as "3.0", True as "True", None as "None").
py::str text_form(py::handle value);

// A class made by `metaclass` (SingletonMeta) as a `class X(metaclass=M)` statement makes it: no bases.
py::object define_with_metaclass(py::module_& m, const char* name, const char* doc, py::dict ns);

// Holds a threading.Lock of the interpreter for a scope. acquire() releases the GIL while it waits, so a
// thread waiting here never blocks the thread that holds the lock.
class LockGuard {
 public:
  explicit LockGuard(py::object lock);
  ~LockGuard();
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  py::object lock_;
};

// A new threading.Lock.
py::object new_lock();

// An operation whose body runs synchronously on the caller's loop thread at its first step (never at call
// time): the body's value (an Ok or Err it built) is the result, an ordinary failure becomes
// Err(VectorStoreError(str(failure))), cancellation and interrupts are raised unchanged.
using SyncBody = py::object (*)(const py::object& self, const py::tuple& args);
rt::Task<py::object> guarded(SyncBody body, py::object self, py::tuple args);

// The three contract operations of a synchronous store, each running its body through guarded().
inline kit::Adapter& sync_operations(kit::Adapter& adapter, SyncBody search, SyncBody add, SyncBody remove) {
  namespace vs = sorvex::contracts::vector_store;
  return adapter
      .task<vs::asimilarity_search>([search](py::object self, py::object embedding, py::object top_k,
                                             py::object metadata_filter) {
        return guarded(search, std::move(self), py::make_tuple(embedding, top_k, metadata_filter));
      })
      .task<vs::aadd_chunks>([add](py::object self, py::object chunks, py::object embeddings) {
        return guarded(add, std::move(self), py::make_tuple(chunks, embeddings));
      })
      .task<vs::adelete>(
          [remove](py::object self, py::object ids) { return guarded(remove, std::move(self), py::make_tuple(ids)); });
}

}  // namespace sorvex::stores
