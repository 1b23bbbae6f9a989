// Fast attribute reads on the hot paths: `SORVEX_ATTR(obj, "name")` is `obj.name`, the same value, the same
// errors, in a fraction of the interpreter's generic lookup.
//
// The generic lookup walks the type's MRO for a descriptor and then reads the instance dict. For the objects
// the library reads most (its records and its own plain classes), the answer never comes from the type: the
// type uses the generic getattr and has no data descriptor under that name, so the instance dict decides
// whenever it holds the name. Each call site remembers the last type it saw, and whether it proved that of
// it, by the type's version tag, which the interpreter changes whenever the type or one of its bases is
// modified (a property added later, a class attribute replaced), so a stale proof is never used. Anything
// else (another type, a data descriptor, a name missing from the instance dict, an object without one) takes
// the generic lookup.
//
// Instances whose dict the interpreter manages itself (classes made in Python, from 3.11 on) keep their
// attributes in the instance's own inline storage until someone asks for the instance's __dict__, and asking
// makes one (an allocation, and memory kept for the instance's life). Records are many and short-lived, so
// they take the generic lookup, which reads that storage where it is. The library's plain classes (and
// their subclasses) are its services, few and long-lived: their dict is made once, on the first read, and
// every later read is a dict lookup.
#pragma once

#include "runtime/py.hpp"
#include "runtime/records.hpp"

namespace sorvex::rt {

// The type's version tag, or 0 when it has none that is valid. The interpreter gives a type a new tag
// whenever it or one of its bases changes, and never gives one tag to two types. Up to 3.12 a flag says
// whether the tag is valid; from 3.13 on the flag is no longer set and an invalid tag is 0.
inline unsigned int type_version(PyTypeObject* type) {
#if PY_VERSION_HEX < 0x030D0000
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
  return type->tp_version_tag;
}

class FieldSite {
 public:
  explicit FieldSite(const char* name) : name_(PyUnicode_InternFromString(name)) {
    if (name_ == nullptr) throw py::error_already_set();
  }

  py::object get(py::handle obj) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (type != type_ || type_version(type) != version_) learn(type);
    if (dict_decides_ && type == type_) {
      PyObject** dict = _PyObject_GetDictPtr(obj.ptr());
      if (dict != nullptr && *dict != nullptr) {
        // The dict is held while it is searched: a key's __eq__ may replace the instance's dict.
        py::object held = py::reinterpret_borrow<py::object>(*dict);
        PyObject* value = PyDict_GetItemWithError(held.ptr(), name_);
        if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
      }
    }
    PyObject* value = PyObject_GetAttr(obj.ptr(), name_);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
  }

  py::handle name() const { return name_; }

 private:
  // Finds out, and remembers by the type's version tag, whether for `type` the instance dict decides:
  // generic getattr, instances with a dict worth reading (see above), and no data descriptor under the name
  // anywhere in the MRO. A type without a valid tag is not remembered.
  void learn(PyTypeObject* type) {
    type_ = nullptr;
    dict_decides_ = false;
    PyObject* found = _PyType_Lookup(type, name_);  // borrowed; assigns the version tag it is cached under
    bool decides = type->tp_getattro == PyObject_GenericGetAttr && type->tp_dictoffset != 0 &&
                   (found == nullptr || Py_TYPE(found)->tp_descr_set == nullptr);
#ifdef Py_TPFLAGS_MANAGED_DICT
    decides = decides && (!PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) || is_plain_class(type));
#endif
    const unsigned int version = type_version(type);
    if (version == 0) return;
    type_ = type;
    version_ = version;
    dict_decides_ = decides;
  }

  PyObject* name_;  // interned, kept for the process
  // The type last proved, compared by address and version tag only: a type freed and another made at the
  // same address gets a new tag, so the pair never matches a type it was not proved for.
  PyTypeObject* type_ = nullptr;
  unsigned int version_ = 0;
  bool dict_decides_ = false;  // for type_: read the instance dict first
};

}  // namespace sorvex::rt

// obj.name through the call site's FieldSite (see above); `literal` names the attribute.
#define SORVEX_ATTR(obj, literal)                                  \
  ([](py::handle o) -> py::object {                                \
    static ::sorvex::rt::FieldSite site(literal);                  \
    return site.get(o);                                            \
  }(obj))
