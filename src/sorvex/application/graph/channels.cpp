// sorvex.application.graph.channels: the reducers that say how a state field merges an old and a new value.
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace {
namespace SORVEX_UNIT {

// Merges an old and a new field value into one result without changing either argument. Apart from
// overwrite, which hands back the new object itself, each reducer fills a fresh list or dict from
// the old value first and the new one second, so that order decides item order and which entry
// wins. Two helpers do the filling and reword errors for unsuitable arguments.
constexpr const char* kChannelsDoc =
    "Channel reducer functions for the state graph.\n"
    "Each is a pure function: (old_value, new_value) -> merged_value.\n"
    "Default reducer is `overwrite`.\n"
    "SRP: define merge semantics for state fields. No I/O, no side effects.";

// list.extend, with the interpreter's unpacking message for something that is not iterable: these
// reducers behave like [*old, *new].
void extend_from(py::list& out, py::handle iterable) {
  PyObject* r = PyObject_CallMethodOneArg(out.ptr(), SORVEX_STR("extend").ptr(), iterable.ptr());
  if (r != nullptr) {
    Py_DECREF(r);
    return;
  }
  // Reworded only when the argument itself is not iterable, as with 5 or None. A TypeError raised
  // while a real iterable is being read keeps its own message.
  if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(iterable.ptr())->tp_iter == nullptr &&
      !PySequence_Check(iterable.ptr())) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "Value after * must be an iterable, not %.200s", Py_TYPE(iterable.ptr())->tp_name);
  }
  throw py::error_already_set();
}

void update_from(py::dict& out, py::handle mapping) {
  if (PyDict_Update(out.ptr(), mapping.ptr()) == 0) return;
  // PyDict_Update needs a keys() method and, unlike dict.update, does not accept a list of pairs;
  // the resulting AttributeError becomes a TypeError.
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not a mapping", Py_TYPE(mapping.ptr())->tp_name);
  }
  throw py::error_already_set();
}

py::list extend(py::object old, py::object next) {
  py::list out;
  extend_from(out, old);
  extend_from(out, next);
  return out;
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(application_graph_channels, m) {
  m.doc() = kChannelsDoc;
  namespace rt = sorvex::rt;
  rt::def(m, "overwrite", [](py::object, py::object next) { return next; },
          "Return the new value; the old one is ignored.", py::arg("_old"), py::arg("new"));
  rt::def(
      m, "append",
      [](py::object old, py::object next) {
        py::list out;
        extend_from(out, old);
        // A list stays one item: old [1] and new [2, 3] give [1, [2, 3]], where extend gives [1,
        // 2, 3].
        out.append(next);
        return out;
      },
      "Return a new list: the old items, then the new value as one item.", py::arg("old"), py::arg("new"));
  rt::def(m, "extend", &extend, "Return a new list: the old items, then the new items.", py::arg("old"),
          py::arg("new"));
  rt::def(
      m, "merge_dict",
      [](py::object old, py::object next) {
        py::dict out;
        update_from(out, old);
        // Applied second so new values win: {"a": 1, "b": 2} and {"b": 3} give {"a": 1, "b": 3}.
        // Nested dicts are replaced, not merged.
        update_from(out, next);
        return out;
      },
      "Return a new dict: the old entries updated by the new ones.", py::arg("old"), py::arg("new"));
  // Bound to the same function as extend, so messages are neither deduplicated nor matched by id.
  rt::def(m, "add_messages", &extend, "Convenience alias for chat-history channels.", py::arg("old"),
          py::arg("new"));
}
