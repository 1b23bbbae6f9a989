/*
 * Pickles run states and restores them; dumping looks for a stream first, so a state without one
 * is pickled directly, with no copy made.
 */
#include "sorvex/infrastructure/checkpointers/serialise.hpp"

namespace sorvex::checkpointers {
namespace {
namespace SORVEX_UNIT {

// True when `state` has a `stream_gen` attribute that is not None.
bool holds_stream(py::handle state) {
  PyObject* stream = PyObject_GetAttr(state.ptr(), SORVEX_STR("stream_gen").ptr());
  if (stream == nullptr) {
    // Only a missing attribute counts as no stream; any other lookup error, such as one a property
    // raises, reaches the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  bool live = stream != Py_None;
  // PyObject_GetAttr returned a new reference, so it is released here.
  Py_DECREF(stream);
  return live;
}

}  // namespace SORVEX_UNIT
}  // namespace

py::bytes dump_state(py::handle state) {
  py::handle dumps = SORVEX_CACHED_ATTR("pickle", "dumps");
  if (!SORVEX_UNIT::holds_stream(state)) return dumps(state);
  py::object copy = SORVEX_CACHED_ATTR("copy", "copy")(state);
  copy.attr(SORVEX_STR("stream_gen")) = py::none();
  return dumps(copy);
}

py::object load_state(py::handle data) { return SORVEX_CACHED_ATTR("pickle", "loads")(data); }

}  // namespace sorvex::checkpointers
