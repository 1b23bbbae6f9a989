// Pieces the vector stores share: the VectorStoreError family, the count check of a write, the type check of a
// delete's ids, snapshots of caller-given sequences and mappings, chunk records, client-manager classes and their
// shared client caches (per event loop where the clients are loop-bound) and call locks, and the coroutine shape
// of an operation that runs synchronously and reports failures as Err.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/records.hpp"
#include "sorvex/domain/entities/chunk.hpp"
#include "sorvex/infrastructure/adapter.hpp"

namespace sorvex::stores {

namespace rt = sorvex::rt;
namespace kit = sorvex::kit;

// sorvex.shared.errors.VectorStoreError.
py::handle vector_store_error();

// Err(VectorStoreError("Got N embeddings for M chunks.")) when the counts differ, else an empty object. A
// batch whose counts differ cannot be paired safely, so the stores write nothing for it.
py::object count_mismatch(size_t chunks, size_t embeddings);

// Raises TypeError when `ids` is a str: a str is itself a sequence, of one-character texts, so a delete would
// read adelete("a1") as the ids "a" and "1". Called when the operation is called, before anything is sent.
void refuse_text_ids(py::handle ids);

// tuple(seq): a snapshot that no later Python code (a property, __float__, ...) can resize under us.
py::tuple snapshot(py::handle seq);

// The (key, value) pairs of mapping.items(), taken before any of them is used.
std::vector<std::pair<py::object, py::object>> entries(py::handle mapping);

// {"content": chunk.content, "document_id": chunk.document_id, **chunk.metadata}: what a service record keeps
// of a chunk beside its id and vector (a metadata entry of either name replaces the chunk's field). TypeError
// when the metadata is not a dict.
py::dict record_fields(py::handle chunk);

// A Chunk record filled directly (its __init__ only stores).
using sorvex::entities::make_chunk;

// A top_k of exactly the integer 0: the search asks for nothing, and the stores answer Ok([]) without a
// call (several services refuse a limit of 0).
inline bool asks_for_nothing(py::handle top_k) {
  if (!PyLong_CheckExact(top_k.ptr())) return false;
  int overflow = 0;
  return PyLong_AsLongAndOverflow(top_k.ptr(), &overflow) == 0 && overflow == 0;  // an exact int never fails here
}

// A MetadataFilter (or None) in the {key: {"$eq" | "$ne": value}} document language of Chroma and Pinecone:
// must -> $eq, must_not -> $ne, should -> one $or group; one condition stands alone, two or more go into
// $and, none at all is None. With `lone_alternative_alone`, a single should entry is sent as its own
// condition rather than as a one-element $or (the same records match; Chroma refuses such a group).
py::object operator_filter(py::handle metadata_filter, bool lone_alternative_alone);

// str(value): the text form of a value (text unchanged, 3.0 as "3.0", True as "True", None as "None").
py::str text_form(py::handle value);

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

// ---- client managers -------------------------------------------------------------------------------------
// A client manager keeps the clients of every store of the process in a dict under one attribute (of the
// instance or of the class: `attr`, e.g. "_clients") keyed by what the clients are made from, guarded by the
// threading.Lock in its `_lock` attribute. Its `_call_locks` dict holds the locks of call_lock().

// Where a manager keeps its cache dict and lock: on the class itself, or on the (single) instance, made by
// its __init__; an instance cache may be closed at exit by a `_close_all` method (close_clients).
enum class CacheHome { on_class, on_instance, on_instance_closed_at_exit };

// Defines the manager class `name` of module `m` (kit::define_singleton) with its cache under `cache`, kept
// as `home` says, and `get` (an rt::method) as its method of that name.
py::object define_client_manager(py::module_& m, const char* name, const char* doc, const char* cache,
                                 CacheHome home, py::object get);

// clients[key], or an empty object when absent.
py::object cached_client(const py::dict& clients, py::handle key);

// The client cached under `key`, made by `build()` and cached on the first request for it. A cached client
// is read without the lock; a missing one is looked up again and built under the manager's lock, so threads
// that ask for a new key at the same moment share one client. A build that fails caches nothing.
template <class Build>
py::object shared_client(const py::object& self, const char* attr, py::handle key, Build&& build) {
  py::dict clients = kit::dict_attribute(self, attr);
  if (py::object client = cached_client(clients, key)) return client;
  LockGuard hold(self.attr("_lock"));
  py::object client = cached_client(clients, key);
  if (!client) {
    client = build();
    if (PyDict_SetItem(clients.ptr(), key.ptr(), client.ptr()) < 0) throw py::error_already_set();
  }
  return client;
}

// The lock that makes the calls to the client cached under `key` one at a time, for clients that are not safe
// to call from several threads at once (an in-process engine): a threading.RLock kept in the manager's
// `_call_locks` dict, made on the first request for the key. Reentrant, so that tasks of one thread never wait
// for each other: a call that suspends while holding it only holds off other threads.
py::object call_lock(const py::object& manager, py::handle key);

// Closes every cached client (`client.close()`), taken from the cache under the lock and closed outside it.
// An ordinary failure of one close is passed over so the others still close; interrupts propagate.
void close_clients(const py::object& self, const char* attr);

// An operation whose body runs synchronously on the caller's loop thread at its first step (never at call
// time): the body's value (an Ok or Err it built) is the result, an ordinary failure becomes
// Err(VectorStoreError(str(failure))), cancellation and interrupts are raised unchanged.
using SyncBody = py::object (*)(const py::object& self, const py::tuple& args);
rt::Task<py::object> guarded(SyncBody body, py::object self, py::tuple args);

// The three contract operations of a synchronous store, each running its body through guarded(); a delete given
// a str is refused when it is called.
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
      .task<vs::adelete>([remove](py::object self, py::object ids) {
        refuse_text_ids(ids);
        return guarded(remove, std::move(self), py::make_tuple(ids));
      });
}

}  // namespace sorvex::stores
