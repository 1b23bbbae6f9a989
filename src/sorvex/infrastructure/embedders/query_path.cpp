#include "sorvex/infrastructure/embedders/query_path.hpp"

#include "runtime/errors.hpp"
#include "runtime/fields.hpp"

namespace rt = sorvex::rt;

namespace sorvex::embedders {

py::object one_text(const py::object& text) {
  py::list texts(1);
  PyList_SET_ITEM(texts.ptr(), 0, text.inc_ref().ptr());
  return texts;
}

namespace {
namespace SORVEX_UNIT {

// The first vector of an Ok's list; an empty list (or anything without a first item) gives an Err.
py::object first_vector(const py::object& ok) {
  py::object vectors = SORVEX_ATTR(ok, "value");
  PyObject* first = PySequence_GetItem(vectors.ptr(), 0);
  if (first != nullptr) return rt::make_ok(py::reinterpret_steal<py::object>(first));
  py::object failure = rt::fetch_exception();  // taken first: nothing may run with an error set
  py::object family = rt::error_class("EmbeddingError");
  if (PyErr_GivenExceptionMatches(failure.ptr(), PyExc_IndexError)) {
    return rt::make_err(family("No vector was returned for the query text."));
  }
  return rt::err_from(failure, family);
}

// self.embed_documents([text]), kept out of the coroutine body (GCC rejects the interned-name macros there).
py::object start_documents(const py::object& self, const py::object& text) {
  return rt::call_method(self, SORVEX_STR("embed_documents"), {one_text(text)});
}

}  // namespace SORVEX_UNIT
}  // namespace

rt::Task<py::object> query_through_documents(py::object self, py::object text) {
  rt::Held<> result = co_await rt::await_py(SORVEX_UNIT::start_documents(self, text));
  if (!rt::is_ok(result)) co_return result;
  co_return SORVEX_UNIT::first_vector(result);
}

}  // namespace sorvex::embedders
