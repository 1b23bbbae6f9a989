// What the ready-made stages share: telling a Result apart by variant, recording a failure as a
// PipelineWarning in the run state, and the base class every stage derives from.
#pragma once

#include <string>

#include "runtime/errors.hpp"
#include "runtime/py.hpp"

namespace sorvex::stages {

inline bool is_instance(py::handle obj, py::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

inline bool is_err(py::handle result) { return is_instance(result, SORVEX_CACHED_ATTR("sorvex.shared.result", "Err")); }
inline bool is_ok(py::handle result) { return is_instance(result, SORVEX_CACHED_ATTR("sorvex.shared.result", "Ok")); }

// Appends PipelineWarning(message=prefix + str(error), stage=stage) to state.warnings.
inline void add_warning(py::handle state, const char* prefix, py::handle error, const char* stage) {
  py::object message = py::str(prefix) + py::str(error);
  py::object warning = SORVEX_CACHED_ATTR("sorvex.shared.events", "PipelineWarning")(py::arg("message") = message,
                                                                                    py::arg("stage") = stage);
  state.attr("warnings").attr("append")(warning);
}

// The failure of an Err result recorded as a warning.
inline void warn_err(py::handle state, const char* prefix, py::handle err, const char* stage) {
  add_warning(state, prefix, err.attr("error"), stage);
}

// BaseNode[RAGState], the base of every stage.
inline py::tuple stage_bases() {
  py::object base_node = py::module_::import("sorvex.domain.interfaces.graph").attr("BaseNode");
  py::object rag_state = py::module_::import("sorvex.application.graph.state").attr("RAGState");
  return py::make_tuple(base_node[rag_state]);
}

inline bool truthy(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

inline bool equal(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace sorvex::stages
