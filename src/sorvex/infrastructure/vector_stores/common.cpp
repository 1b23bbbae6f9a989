// The service vector stores' shared pieces (common.hpp).
#include "sorvex/infrastructure/vector_stores/common.hpp"

namespace sorvex::stores {

py::handle vector_store_error() { return SORVEX_CACHED_ATTR("sorvex.shared.errors", "VectorStoreError"); }

py::object count_mismatch(size_t chunks, size_t embeddings) {
  // Equal counts, 0 and 0 included, give a null object rather than None, so a caller must test the
  // result before using it as an Err.
  if (chunks == embeddings) return py::object();
  std::string text = "Got " + std::to_string(embeddings) + " embeddings for " + std::to_string(chunks) + " chunks.";
  return rt::make_err(vector_store_error()(py::str(text)));
}

void refuse_text_ids(py::handle ids) {
  if (PyUnicode_Check(ids.ptr())) {
    throw py::type_error("ids must be a list of chunk ids, not a str (a str would be read as one id per character)");
  }
}

py::dict record_fields(py::handle chunk) {
  py::object own = chunk.attr("metadata");
  if (!PyDict_Check(own.ptr())) throw py::type_error("a chunk's metadata must be a dict");
  // The fields go into a new dict, so the chunk's own metadata dict is never written to.
  py::dict fields;
  fields["content"] = chunk.attr("content");
  fields["document_id"] = chunk.attr("document_id");
  // The update runs last because it overwrites: metadata {"content": "x"} leaves "x" in the
  // record, not chunk.content.
  if (PyDict_Update(fields.ptr(), own.ptr()) < 0) throw py::error_already_set();
  return fields;
}

py::tuple snapshot(py::handle seq) {
  // Any iterable works here, not just a sequence. The call returns a new reference (to the same
  // object for an exact tuple), hence the steal below.
  PyObject* t = PySequence_Tuple(seq.ptr());
  if (t == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(t);
}

std::vector<std::pair<py::object, py::object>> entries(py::handle mapping) {
  py::tuple items = snapshot(mapping.attr("items")());
  std::vector<std::pair<py::object, py::object>> out;
  out.reserve(items.size());
  for (py::handle item : items) {
    // Each item is copied to a tuple too, so a two-element list [k, v] passes as a pair.
    py::tuple pair = snapshot(item);
    if (pair.size() != 2) throw py::value_error("a mapping's items() must give (key, value) pairs");
    out.emplace_back(pair[0], pair[1]);
  }
  return out;
}

namespace {
namespace SORVEX_UNIT {

// {key: {op: value}}
py::dict condition(const py::object& key, const char* op, const py::object& value) {
  py::dict test;
  test[op] = value;
  py::dict out;
  out[key] = test;
  return out;
}

}  // namespace SORVEX_UNIT
}  // namespace

// For example, must {"a": 1}, must_not {"b": 2} and should {"c": 3, "d": 4} give {"$and": [{"a":
// {"$eq": 1}}, {"b": {"$ne": 2}}, {"$or": [{"c": {"$eq": 3}}, {"d": {"$eq": 4}}]}]}.
py::object operator_filter(py::handle metadata_filter, bool lone_alternative_alone) {
  if (metadata_filter.is_none()) return py::none();
  py::list conditions;
  // Every entry gets a dict of its own: in a shared one, a key present in both must and must_not
  // would keep only its last test.
  for (auto& [k, v] : entries(metadata_filter.attr("must"))) conditions.append(SORVEX_UNIT::condition(k, "$eq", v));
  for (auto& [k, v] : entries(metadata_filter.attr("must_not"))) conditions.append(SORVEX_UNIT::condition(k, "$ne", v));
  auto should = entries(metadata_filter.attr("should"));
  if (should.size() == 1 && lone_alternative_alone) {
    conditions.append(SORVEX_UNIT::condition(should[0].first, "$eq", should[0].second));
  } else if (!should.empty()) {
    py::list alternatives;
    for (auto& [k, v] : should) alternatives.append(SORVEX_UNIT::condition(k, "$eq", v));
    py::dict group;
    group["$or"] = alternatives;
    conditions.append(group);
  }
  if (conditions.empty()) return py::none();
  if (conditions.size() == 1) return conditions[0];
  py::dict all;
  all["$and"] = conditions;
  return all;
}

py::str text_form(py::handle value) {
  PyObject* s = PyObject_Str(value.ptr());
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// If acquire() raises, the constructor fails and the destructor never runs, so a lock that was not
// taken is not released.
LockGuard::LockGuard(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }

LockGuard::~LockGuard() {
  // The error indicator is clear here even while an exception unwinds (pybind11 holds it in the exception).
  PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
  // A destructor must not throw, so a failed release is dropped here.
  if (r == nullptr) PyErr_Clear();
  Py_XDECREF(r);
}

py::object new_lock() { return SORVEX_CACHED_ATTR("threading", "Lock")(); }

py::object call_lock(const py::object& manager, py::handle key) {
  // The manager's `_lock` covers only the making of the RLock; the RLock is returned unheld, for
  // the caller to acquire.
  return shared_client(manager, "_call_locks", key, [] { return SORVEX_CACHED_ATTR("threading", "RLock")(); });
}

py::object cached_client(const py::dict& clients, py::handle key) {
  PyObject* found = PyDict_GetItemWithError(clients.ptr(), key.ptr());  // borrowed: owned before anything runs
  // A null result means either a missing key or a failed hash or comparison; only the error
  // indicator tells them apart.
  if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(found);
}

void close_clients(const py::object& self, const char* attr) {
  py::tuple clients;
  {
    LockGuard hold(self.attr("_lock"));
    // The tuple keeps the clients alive after the lock is released. Closing them under this
    // non-reentrant lock would deadlock if a close() came back to the manager for it.
    clients = snapshot(kit::dict_attribute(self, attr).attr("values")());
  }
  for (py::handle client : clients) {
    try {
      client.attr("close")();
    } catch (py::error_already_set& e) {
      if (!rt::is_ordinary(e.value())) throw;
    }
  }
}

// `self` and `args` are taken by value so that the coroutine frame owns them until the body runs.
rt::Task<py::object> guarded(SyncBody body, py::object self, py::tuple args) {
  py::object result, failure;
  try {
    result = body(self, args);
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure) co_return rt::err_from(failure, vector_store_error());
  co_return result;
}

py::object define_client_manager(py::module_& m, const char* name, const char* doc, const char* cache,
                                 CacheHome home, py::object get) {
  py::dict ns;
  if (home == CacheHome::on_class) {
    ns[cache] = py::dict();
    ns["_call_locks"] = py::dict();
    ns["_lock"] = new_lock();
    ns["get"] = get;
  } else {
    bool close_at_exit = home == CacheHome::on_instance_closed_at_exit;
    // The lambdas capture the pointer `cache`, not its text, so the caller must pass a string that
    // outlives the class, such as a literal.
    ns["__init__"] = rt::method("__init__", [cache, close_at_exit](py::object self) {
      self.attr(cache) = py::dict();
      self.attr("_call_locks") = py::dict();
      self.attr("_lock") = new_lock();
      if (close_at_exit) SORVEX_CACHED_ATTR("atexit", "register")(self.attr("_close_all"));
    });
    ns["get"] = get;
    if (close_at_exit) {
      ns["_close_all"] = rt::method("_close_all", [cache](py::object self) { close_clients(self, cache); });
    }
  }
  return kit::define_singleton(m, name, doc, ns);
}

}  // namespace sorvex::stores
