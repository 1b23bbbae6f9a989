// The service vector stores' shared pieces (common.hpp).
#include "sorvex/infrastructure/vector_stores/common.hpp"

namespace sorvex::stores {

py::handle vector_store_error() { return SORVEX_CACHED_ATTR("sorvex.shared.errors", "VectorStoreError"); }

py::object count_mismatch(size_t chunks, size_t embeddings) {
  if (chunks == embeddings) return py::object();
  std::string text = "Got " + std::to_string(embeddings) + " embeddings for " + std::to_string(chunks) + " chunks.";
  return rt::make_err(vector_store_error()(py::str(text)));
}

py::tuple snapshot(py::handle seq) {
  PyObject* t = PySequence_Tuple(seq.ptr());
  if (t == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(t);
}

std::vector<std::pair<py::object, py::object>> entries(py::handle mapping) {
  py::tuple items = snapshot(mapping.attr("items")());
  std::vector<std::pair<py::object, py::object>> out;
  out.reserve(items.size());
  for (py::handle item : items) {
    py::tuple pair = snapshot(item);
    if (pair.size() != 2) throw py::value_error("a mapping's items() must give (key, value) pairs");
    out.emplace_back(pair[0], pair[1]);
  }
  return out;
}

py::object make_chunk(py::handle id, py::handle content, py::handle document_id, py::handle score,
                      py::handle metadata) {
  return rt::fast_record(SORVEX_CACHED_ATTR("sorvex.domain.entities.chunk", "Chunk"),
                         {{SORVEX_STR("id"), id},
                          {SORVEX_STR("content"), content},
                          {SORVEX_STR("document_id"), document_id},
                          {SORVEX_STR("score"), score},
                          {SORVEX_STR("metadata"), metadata}});
}

py::str text_form(py::handle value) {
  PyObject* s = PyObject_Str(value.ptr());
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

py::object define_with_metaclass(py::module_& m, const char* name, const char* doc, py::dict ns) {
  py::object module_name = m.attr("__name__");
  ns["__doc__"] = py::str(doc);
  ns["__module__"] = module_name;
  ns["__qualname__"] = name;
  for (auto [key, value] : ns) {
    if (rt::is_method(value)) value.attr("__qualname__") = std::string(name) + "." + py::str(key).cast<std::string>();
  }
  py::object metaclass = py::module_::import("sorvex.shared.singleton").attr("SingletonMeta");
  py::object cls = metaclass(name, py::tuple(), ns);
  m.attr(name) = cls;
  return cls;
}

LockGuard::LockGuard(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }

LockGuard::~LockGuard() {
  // The error indicator is clear here even while an exception unwinds (pybind11 holds it in the exception).
  PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
  if (r == nullptr) PyErr_Clear();
  Py_XDECREF(r);
}

py::object new_lock() { return SORVEX_CACHED_ATTR("threading", "Lock")(); }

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

}  // namespace sorvex::stores
