// What the ready-made stages share: telling a Result apart by variant, recording a failure as a
// PipelineWarning in the run state, and the base class every stage derives from.
#pragma once

#include <string>

#include "runtime/errors.hpp"
#include "runtime/fields.hpp"
#include "runtime/py.hpp"
#include "runtime/records.hpp"

namespace sorvex::stages {
using sorvex::rt::truthy;
using sorvex::rt::equal;

namespace rt = sorvex::rt;

inline bool is_instance(py::handle obj, py::handle cls) {
  if (Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr())) return true;  // the usual case
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

using rt::is_err;
using rt::is_ok;

// Appends PipelineWarning(message=prefix + str(error), stage=stage) to state.warnings. `prefix` and
// `stage` are strs (SORVEX_STR). The warning record only stores its fields, so it is filled directly.
inline void add_warning(py::handle state, py::handle prefix, py::handle error, py::handle stage) {
  auto text = py::reinterpret_steal<py::object>(PyObject_Str(error.ptr()));
  if (!text) throw py::error_already_set();
  auto message = py::reinterpret_steal<py::object>(PyUnicode_Concat(prefix.ptr(), text.ptr()));
  if (!message) throw py::error_already_set();
  py::object warning = rt::fast_record(SORVEX_CACHED_ATTR("sorvex.shared.events", "PipelineWarning"),
                                       {{SORVEX_STR("message"), message}, {SORVEX_STR("stage"), stage}});
  py::object warnings = SORVEX_ATTR(state, "warnings");
  if (PyList_CheckExact(warnings.ptr())) {
    if (PyList_Append(warnings.ptr(), warning.ptr()) < 0) throw py::error_already_set();
  } else {
    rt::call_method(warnings, SORVEX_STR("append"), {warning});
  }
}

// The failure of an Err result recorded as a warning.
inline void warn_err(py::handle state, py::handle prefix, py::handle err, py::handle stage) {
  add_warning(state, prefix, SORVEX_ATTR(err, "error"), stage);
}

// BaseNode[RAGState], the base of every stage.
inline py::tuple stage_bases() {
  py::object base_node = py::module_::import("sorvex.domain.interfaces.graph").attr("BaseNode");
  py::object rag_state = py::module_::import("sorvex.application.graph.state").attr("RAGState");
  return py::make_tuple(base_node[rag_state]);
}



}  // namespace sorvex::stages
