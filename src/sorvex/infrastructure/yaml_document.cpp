// The library's YAML reading: see yaml_document.hpp.
#include "sorvex/infrastructure/yaml_document.hpp"

#include "runtime/errors.hpp"

namespace sorvex::yaml_document {

py::object safe_load(const py::module_& yaml, const py::object& file) {
  py::object c_failure;  // the C loader's error, the answer when the Python loader cannot follow the nesting
  PyObject* fast = PyObject_GetAttrString(yaml.ptr(), "CSafeLoader");
  // Only a missing attribute selects the Python loader alone; any other failure of the lookup goes
  // to the caller.
  if (fast == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  } else {
    py::object loader = py::reinterpret_steal<py::object>(fast);
    try {
      return yaml.attr("load")(file, py::arg("Loader") = loader);
    } catch (py::error_already_set& e) {
      // KeyboardInterrupt and SystemExit are outside Exception, so they leave at once instead of
      // starting a second parse.
      if (!e.matches(PyExc_Exception)) throw;
      c_failure = e.value();
    }
    if (!rt::truthy(file.attr("seekable")())) rt::throw_exception(c_failure);
    // The failed parse has already consumed part of the stream.
    file.attr("seek")(0);
  }
  py::object yaml_error = yaml.attr("YAMLError");
  try {
    return yaml.attr("safe_load")(file);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RecursionError)) throw;
    // c_failure is still null when no C loader was found, hence the test before the instance
    // check.
    if (c_failure && rt::instance_of(c_failure, yaml_error.ptr())) rt::throw_exception(c_failure);
    py::raise_from(e, yaml_error.ptr(), "the document is nested too deeply for the YAML reader");
    throw py::error_already_set();
  }
}

}  // namespace sorvex::yaml_document
