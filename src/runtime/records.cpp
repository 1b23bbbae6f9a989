#include "runtime/records.hpp"

namespace sorvex::rt {

py::object define_record(py::module_& m, const char* name, std::initializer_list<Field> fields,
                         RecordOptions options) {
  py::module_ dataclasses = py::module_::import("dataclasses");
  py::object field = dataclasses.attr("field");
  py::list spec;
  for (const Field& f : fields) {
    if (f.default_value) {
      spec.append(py::make_tuple(f.name, f.type, field(py::arg("default") = f.default_value)));
    } else if (f.default_factory) {
      spec.append(py::make_tuple(f.name, f.type, field(py::arg("default_factory") = f.default_factory)));
    } else {
      spec.append(py::make_tuple(f.name, f.type));
    }
  }
  py::object module_name = m.attr("__name__");
  py::dict ns = options.methods;
  ns["__doc__"] = options.doc ? py::object(py::str(options.doc)) : py::object(py::none());
  ns["__module__"] = module_name;
  py::object cls = dataclasses.attr("make_dataclass")(name, spec, py::arg("bases") = options.bases,
                                                       py::arg("namespace") = ns,
                                                       py::arg("frozen") = options.frozen);
  // make_dataclass guesses the module from the calling Python frame; records belong to `m`.
  cls.attr("__module__") = module_name;
  cls.attr("__qualname__") = name;
  m.attr(name) = cls;
  return cls;
}

py::object define_class(py::module_& m, const char* name, const char* doc, py::dict attributes, py::tuple bases) {
  py::object module_name = m.attr("__name__");
  attributes["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
  attributes["__module__"] = module_name;
  attributes["__qualname__"] = name;
  // types.new_class resolves __mro_entries__ (Generic[T]) and the metaclass of the bases.
  py::object cls = py::module_::import("types").attr("new_class")(
      name, bases, py::dict(), py::cpp_function([attributes](py::dict ns) { ns.attr("update")(attributes); }));
  m.attr(name) = cls;
  return cls;
}

}  // namespace sorvex::rt
