/*
 * Builds Python classes, and the method objects they hold, from C++ descriptions. define_record
 * hands its fields to dataclasses.make_dataclass; define_class goes through types.new_class and
 * also registers the result, so that is_plain_class recognises it and its subclasses. Both first
 * run adopt_methods, which renames the method objects in the namespace after the class. Those
 * objects come from make_method. A call to one enters method_vectorcall, which binds the arguments
 * into a flat array of borrowed pointers, fills in defaults, runs the C++ body and turns a C++
 * exception into a Python one.
 */
#include "runtime/records.hpp"

#include <structmember.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>

#include "runtime/errors.hpp"

namespace sorvex::rt {
namespace {
namespace SORVEX_UNIT {
// Declared ahead because the class builders below use it before the method type it tests for is
// defined.
void adopt_methods(const py::dict& ns, const char* class_name, const py::object& module);
}  // namespace SORVEX_UNIT
}  // namespace

py::object type_var(py::module_& m, const char* name) {
  py::object tv = py::module_::import("typing").attr("TypeVar")(name);
  // TypeVar takes its module from the calling Python frame, which is not `m` here, so the owner is
  // set by hand.
  tv.attr("__module__") = m.attr("__name__");
  m.attr(name) = tv;
  return tv;
}

py::object define_record(py::module_& m, const char* name, std::initializer_list<Field> fields,
                         RecordOptions options) {
  py::module_ dataclasses = py::module_::import("dataclasses");
  py::object field = dataclasses.attr("field");
  py::list spec;
  for (const Field& f : fields) {
    // A default value wins over a factory when both are set. A field with neither becomes a bare
    // (name, type) pair, which the generated __init__ requires.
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
  // Renaming edits the method objects themselves, so it can be done before the class exists.
  SORVEX_UNIT::adopt_methods(ns, name, module_name);
  py::object cls = dataclasses.attr("make_dataclass")(name, spec, py::arg("bases") = options.bases,
                                                       py::arg("namespace") = ns,
                                                       py::arg("frozen") = options.frozen);
  // make_dataclass guesses the module from the calling Python frame; records belong to `m`.
  cls.attr("__module__") = module_name;
  cls.attr("__qualname__") = name;
  m.attr(name) = cls;
  return cls;
}

// Skips __init__ altogether: defaults, default factories and __post_init__ do not run, so the
// caller must pass every field the instance needs.
py::object fast_record(py::handle cls, std::initializer_list<std::pair<py::handle, py::handle>> fields) {
  // Made as object.__new__ makes it and filled as object.__setattr__ fills it (past a frozen record's own
  // __setattr__), so the fields land where the generated __init__ puts them: from 3.11 on in the instance's
  // inline storage, with no dict to allocate.
  static PyObject* const no_arguments = PyTuple_New(0);  // kept for the process
  if (no_arguments == nullptr) throw py::error_already_set();
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  auto obj = py::reinterpret_steal<py::object>(PyBaseObject_Type.tp_new(type, no_arguments, nullptr));
  if (!obj) throw py::error_already_set();
  for (const auto& [key, value] : fields) {
    // If a field fails, `obj` goes out of scope and takes the half-filled instance with it.
    if (PyObject_GenericSetAttr(obj.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
  }
  return obj;
}

namespace {
namespace SORVEX_UNIT {
// The registry that define_class appends to and is_plain_class searches. Entries are plain
// addresses and hold no reference.
std::vector<PyTypeObject*>& plain_classes() {
  static std::vector<PyTypeObject*> classes;  // kept alive by their modules for the process
  return classes;
}
}  // namespace SORVEX_UNIT
}  // namespace

// Walks the MRO rather than testing the type alone, so Python subclasses count too: for `class
// B(A)` with A registered, the MRO is (B, A, object) and the match comes at index 1.
bool is_plain_class(PyTypeObject* type) {
  const std::vector<PyTypeObject*>& classes = SORVEX_UNIT::plain_classes();
  PyObject* mro = type->tp_mro;
  if (mro == nullptr || !PyTuple_Check(mro)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (std::find(classes.begin(), classes.end(), base) != classes.end()) return true;
  }
  return false;
}

py::object define_class(py::module_& m, const char* name, const char* doc, py::dict attributes, py::tuple bases) {
  py::object module_name = m.attr("__name__");
  // The by-value py::dict still refers to the caller's dict, so the entries added here are visible
  // there as well.
  attributes["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
  attributes["__module__"] = module_name;
  attributes["__qualname__"] = name;
  SORVEX_UNIT::adopt_methods(attributes, name, module_name);
  // types.new_class resolves __mro_entries__ (Generic[T]) and the metaclass of the bases.
  py::object cls = py::module_::import("types").attr("new_class")(
      name, bases, py::dict(), py::cpp_function([attributes](py::dict ns) { ns.attr("update")(attributes); }));
  // Registered before the class can be reached through `m`: FieldSite::learn remembers the
  // is_plain_class answer for a type version, so an earlier read could leave a false answer
  // behind.
  SORVEX_UNIT::plain_classes().push_back(reinterpret_cast<PyTypeObject*>(cls.ptr()));
  m.attr(name) = cls;
  return cls;
}

// ---- Methods ----------------------------------------------------------------------------------------------

namespace {
namespace SORVEX_UNIT {

// Sizes the stack array in method_vectorcall, which is why make_method refuses a longer parameter
// list.
constexpr size_t kMaxBound = 16;  // names + *args + **kwargs of one method

// What a method needs at call time. `interned` runs parallel to `parameters.names`, and the same
// index selects the slot in the bound array. Positional names come first: f(a, /, b, *, c) has
// positional_only 1, positional 2 and three names.
struct Binding {
  Parameters parameters;
  MethodBody body;
  std::vector<PyObject*> interned;  // the names as interned strs, kept for the process: callers' keyword
                                    // names are usually the same objects, found by address first
};

// `vectorcall` and `dict` are found through the offsets published in method_members. `binding` is
// owned and deleted in method_dealloc.
struct MethodObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* dict;  // __name__, __qualname__, __module__, __doc__ and anything callers set
  Binding* binding;
};

MethodObject* as_method(PyObject* self) { return reinterpret_cast<MethodObject*>(self); }

// The method's __qualname__ as callers may have set it (any object); messages use its str(). Owned: that
// str() may run Python code that changes the method's __dict__.
py::object method_qualname(PyObject* self) {
  PyObject* dict = as_method(self)->dict;  // null only once the collector has cleared the method
  PyObject* q = dict != nullptr ? PyDict_GetItemString(dict, "__qualname__") : nullptr;
  return py::reinterpret_borrow<py::object>(q != nullptr ? q : Py_None);
}

// Raises TypeError("<qualname>() <text>") and returns nullptr for the caller to return.
PyObject* type_error(PyObject* self, const std::string& text) {
  // The text is passed as an argument, not spliced into the format, so a percent sign in it is
  // printed as it is.
  return PyErr_Format(PyExc_TypeError, "%S() %s", method_qualname(self).ptr(), text.c_str());
}

std::string plural(size_t n, const char* word) { return word + std::string(n == 1 ? "" : "s"); }

// 'a' / 'a' and 'b' / 'a', 'b', and 'c', as the interpreter lists missing arguments.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

// Must run after the keywords are bound, since it counts keyword-only arguments from `bound`. For
// f(a, b=1) given three values it says "takes from 1 to 2 positional arguments but 3 were given";
// for f(a, *, k) called as f(1, 2, k=3), "takes 1 positional argument but 2 positional arguments
// (and 1 keyword-only argument) were given".
PyObject* too_many_positional(PyObject* self, const Parameters& p, size_t given, PyObject* const* bound) {
  size_t defaults = 0, keyword_only_given = 0;
  for (size_t i = 0; i < p.positional; ++i) defaults += bool(p.defaults[i]);
  for (size_t i = p.positional; i < p.names.size(); ++i) keyword_only_given += bound[i] != nullptr;
  std::string takes = defaults ? "from " + std::to_string(p.positional - defaults) + " to " +
                                     std::to_string(p.positional) + " positional arguments"
                               : std::to_string(p.positional) + " " + plural(p.positional, "positional argument");
  std::string was = std::to_string(given);
  if (keyword_only_given) {
    was += " " + plural(given, "positional argument") + " (and " + std::to_string(keyword_only_given) + " " +
           plural(keyword_only_given, "keyword-only argument") + ")";
  }
  was += given == 1 && !keyword_only_given ? " was" : " were";
  return type_error(self, "takes " + takes + " but " + was + " given");
}

#if PY_VERSION_HEX >= 0x030D0000
// From 3.13 the interpreter suggests the closest name that can be passed by keyword; "" when none is close.
std::string closest_keyword(const Parameters& p, PyObject* key) {
  std::string closest;
  PyObject* candidates = PyList_New(0);
  PyObject* module = PyImport_ImportModule("_suggestions");
  for (size_t i = p.positional_only; candidates != nullptr && i < p.names.size(); ++i) {
    PyObject* name = PyUnicode_FromString(p.names[i].c_str());
    // Clearing the list on failure ends the loop through its condition and also skips the lookup
    // below.
    if (name == nullptr || PyList_Append(candidates, name) < 0) Py_CLEAR(candidates);
    Py_XDECREF(name);
  }
  if (candidates != nullptr && module != nullptr && PyList_GET_SIZE(candidates) > 0) {
    // The result is not a str when nothing is close. The UTF-8 text belongs to `found`, so it is
    // copied before `found` is released.
    PyObject* found = PyObject_CallMethod(module, "_generate_suggestions", "OO", candidates, key);
    const char* text = found != nullptr && PyUnicode_Check(found) ? PyUnicode_AsUTF8(found) : nullptr;
    if (text != nullptr) closest = text;
    Py_XDECREF(found);
  }
  Py_XDECREF(candidates);
  Py_XDECREF(module);
  // A suggestion is optional: any error raised while looking for one is dropped, and the caller's
  // TypeError goes out without it.
  PyErr_Clear();
  return closest;
}
#endif

// Positional-only names passed by keyword take precedence over `key` in the message. The outer
// loop follows declaration order, so f(a, b, /) called as f(b=1, a=2) lists 'a, b'.
PyObject* unexpected_keyword(PyObject* self, const Parameters& p, PyObject* key, PyObject* kwnames) {
  std::string passed;
  for (size_t i = 0; i < p.positional_only; ++i) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
      if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, k), p.names[i].c_str()) == 0) {
        passed += (passed.empty() ? "" : ", ") + p.names[i];
        break;
      }
    }
  }
  if (!passed.empty()) {
    return type_error(self, "got some positional-only arguments passed as keyword arguments: '" + passed + "'");
  }
  std::string suggestion;
#if PY_VERSION_HEX >= 0x030D0000
  std::string closest = closest_keyword(p, key);
  if (!closest.empty()) suggestion = ". Did you mean '" + closest + "'?";
#endif
  // The key goes in as a Python str: it may hold any code point, lone surrogates included.
  return PyErr_Format(PyExc_TypeError, "%S() got an unexpected keyword argument '%S'%s", method_qualname(self).ptr(), key,
                      suggestion.c_str());
}

// Fills the defaults of names[from, to) that are still unbound; reports the required ones that are missing.
PyObject* fill_defaults(PyObject* self, const Parameters& p, size_t from, size_t to, PyObject** bound,
                        const char* kind) {
  std::vector<std::string> missing;
  for (size_t i = from; i < to; ++i) {
    if (bound[i] != nullptr) continue;
    if (p.defaults[i]) {
      // Borrowed: the binding owns the default and outlives the call's use of it.
      bound[i] = p.defaults[i].ptr();
    } else {
      // Names are collected rather than reported one by one, so a single error lists all that are
      // missing in this range.
      missing.push_back(p.names[i]);
    }
  }
  // `self` serves only as a non-null success mark, with no new reference; null means the TypeError
  // is set.
  if (missing.empty()) return self;
  return type_error(self, "missing " + std::to_string(missing.size()) + " required " + kind + " " +
                              plural(missing.size(), "argument") + ": " + quoted_list(missing));
}

// Binds the call's arguments to the parameters in the interpreter's order of checks, then runs the body.
PyObject* method_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  const Binding& b = *as_method(self)->binding;
  const Parameters& p = b.parameters;
  const size_t n = p.names.size();
  const size_t given = PyVectorcall_NARGS(nargsf);
  // Slots 0 to n-1 follow the names, then comes *args if declared, then **kwargs: with three names
  // and both, they sit at 3 and 4. Null means unbound. Every entry is borrowed, from the caller,
  // the defaults, or `rest` and `extra`.
  PyObject* bound[kMaxBound] = {};
  py::object rest, extra;  // the *args tuple and the **kwargs dict, owned for the call

  // With two positional parameters and five values, two are bound here and, if *args is declared,
  // args[2] to args[4] become items 0 to 2 of `rest`.
  const size_t taken = std::min(given, p.positional);
  std::copy(args, args + taken, bound);
  if (p.var_positional) {
    rest = py::reinterpret_steal<py::object>(PyTuple_New(static_cast<Py_ssize_t>(given - taken)));
    if (!rest) return nullptr;
    // PyTuple_SET_ITEM takes over a reference while the caller keeps its own, hence the new one.
    for (size_t i = taken; i < given; ++i) PyTuple_SET_ITEM(rest.ptr(), i - taken, Py_NewRef(args[i]));
    bound[n] = rest.ptr();
  }
  if (p.var_keyword) {
    extra = py::reinterpret_steal<py::object>(PyDict_New());
    if (!extra) return nullptr;
    bound[n + p.var_positional] = extra.ptr();
  }
  const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    // Vectorcall places keyword values after the positional ones, in the order of kwnames.
    PyObject* value = args[given + k];
    if (!PyUnicode_Check(key)) return type_error(self, "keywords must be strings");
    // Both searches start past the positional-only names, so f(a, /, **kwargs) can receive a
    // keyword `a` and puts it in **kwargs.
    size_t i = p.positional_only;
    while (i < n && b.interned[i] != key) ++i;
    if (i == n) {
      // Equal text can live in a different str object, such as one built at run time, so a miss by
      // address is retried by content.
      i = p.positional_only;
      while (i < n && PyUnicode_CompareWithASCIIString(key, p.names[i].c_str()) != 0) ++i;
    }
    if (i == n) {
      if (!p.var_keyword) return unexpected_keyword(self, p, key, kwnames);
      if (PyDict_SetItem(extra.ptr(), key, value) < 0) return nullptr;
    } else if (bound[i] != nullptr) {
      // The slot is already filled, for example by the 1 in f(1, a=2).
      return type_error(self, "got multiple values for argument '" + p.names[i] + "'");
    } else {
      bound[i] = value;
    }
  }
  // Left until the keywords are done: keyword errors come first, and the message needs the
  // keyword-only count.
  if (given > p.positional && !p.var_positional) return too_many_positional(self, p, given, bound);
  // A call lacking both kinds of argument reports only the positional ones.
  if (!fill_defaults(self, p, 0, p.positional, bound, "positional")) return nullptr;
  if (!fill_defaults(self, p, p.positional, n, bound, "keyword-only")) return nullptr;

  try {
    // release() passes the body's reference on to the caller, as a vectorcall result must be a new
    // reference.
    return b.body(bound).release().ptr();
  } catch (const ArgumentTypeError& e) {
    // An index of n or above is the *args or **kwargs slot, which has no entry in `names`.
    std::string name = e.index < n ? p.names[e.index] : "";
    return type_error(self, "argument '" + name + "' has an unsupported type: '" +
                                std::string(Py_TYPE(bound[e.index])->tp_name) + "'");
  } catch (...) {
    // C++ exceptions must not unwind through the interpreter's C frames, so the failure becomes
    // the error indicator plus a null return.
    restore_exception(exception_from_current());
    return nullptr;
  }
}

// Reading through an instance gives a bound method with that instance as first argument; reading
// through the class passes a null `obj` and gives the method itself.
PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* method_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %S at %p>", method_qualname(self).ptr(), self);
}

// inspect.signature() of the method, built from its parameters.
PyObject* method_signature(PyObject* self, void*) {
  try {
    const Parameters& p = as_method(self)->binding->parameters;
    py::handle parameter = SORVEX_CACHED_ATTR("inspect", "Parameter");
    py::list list;
    // A null default_value marks a required parameter. A default of None is a real object and is
    // passed on.
    auto add = [&](const std::string& name, const char* kind, const py::object& default_value) {
      py::object k = parameter.attr(kind);
      list.append(default_value ? parameter(name, k, py::arg("default") = default_value) : parameter(name, k));
    };
    for (size_t i = 0; i < p.positional; ++i) {
      add(p.names[i], i < p.positional_only ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD", p.defaults[i]);
    }
    // Signature rejects parameters whose kinds are out of order, so *args has to come between the
    // positional and the keyword-only ones.
    if (p.var_positional) add("args", "VAR_POSITIONAL", py::object());
    for (size_t i = p.positional; i < p.names.size(); ++i) add(p.names[i], "KEYWORD_ONLY", p.defaults[i]);
    if (p.var_keyword) add("kwargs", "VAR_KEYWORD", py::object());
    return SORVEX_CACHED_ATTR("inspect", "Signature")(list).release().ptr();
  } catch (...) {
    restore_exception(exception_from_current());
    return nullptr;
  }
}

// Reports the references the object holds: its heap type, its dict and the defaults in its
// binding. Py_VISIT skips the null entries of required parameters.
int method_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_method(self)->dict);
  for (const py::object& d : as_method(self)->binding->parameters.defaults) Py_VISIT(d.ptr());
  return 0;
}

// Leaves the binding for method_dealloc, so a method reached while the collector is breaking a
// cycle still has its parameters and body.
int method_clear(PyObject* self) {
  Py_CLEAR(as_method(self)->dict);
  return 0;
}

// The type is read first because it is needed after the memory is freed: an instance of a heap
// type owns a reference to it. Untracking comes before the teardown so the collector cannot
// traverse a half-destroyed object.
void method_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  method_clear(self);
  delete as_method(self)->binding;
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

// PyType_FromSpec recognises these two names and sets the type's dict and vectorcall offsets from
// them; without them neither field would be used by the interpreter.
PyMemberDef method_members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(MethodObject, dict), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(MethodObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef method_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", method_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Calls made with an argument tuple and keyword dict go through PyVectorcall_Call, so they reach
// method_vectorcall as well.
PyType_Slot method_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(method_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(method_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(method_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(method_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
    {Py_tp_members, method_members},
    {Py_tp_getset, method_getset},
    {0, nullptr},
};

// The method-descriptor flag lets the interpreter call obj.name(...) with obj as first argument
// and no bound method, which relies on method_descr_get binding the same way. Instantiation from
// Python is disallowed because only make_method supplies the binding that calls dereference.
PyType_Spec method_spec = {
    "sorvex.method",
    sizeof(MethodObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    method_slots,
};

// Created on first use, when the interpreter is running, then kept and shared by all methods.
PyTypeObject* method_type() {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
  return reinterpret_cast<PyTypeObject*>(storage
                                             .call_once_and_store_result([] {
                                               PyObject* type = PyType_FromSpec(&method_spec);
                                               if (type == nullptr) throw py::error_already_set();
                                               return py::reinterpret_steal<py::object>(type);
                                             })
                                             .get_stored()
                                             .ptr());
}

// Names the methods of a class namespace after the class: __qualname__ "Class.name" and __module__.
void adopt_methods(const py::dict& ns, const char* class_name, const py::object& module) {
  for (auto [key, value] : ns) {
    py::handle fn = value;
    // classmethod and staticmethod objects wrap the function, so the rename has to reach the one
    // inside.
    if (Py_TYPE(fn.ptr()) == &PyClassMethod_Type || Py_TYPE(fn.ptr()) == &PyStaticMethod_Type) {
      fn = fn.attr("__func__");
    }
    if (!is_method(fn)) continue;
    // The namespace key decides, not the name given to make_method: key `get` in class Box gives
    // "Box.get". A method object placed in two classes keeps the name of the later one.
    fn.attr("__qualname__") = std::string(class_name) + "." + py::str(key).cast<std::string>();
    fn.attr("__module__") = module;
  }
}

}  // namespace SORVEX_UNIT
}  // namespace

// An exact comparison is enough: the spec does not set Py_TPFLAGS_BASETYPE, so the type cannot be
// subclassed.
bool is_method(py::handle obj) { return Py_TYPE(obj.ptr()) == SORVEX_UNIT::method_type(); }

py::object make_method(const char* name, Parameters parameters, MethodBody body) {
  const Parameters& p = parameters;
  if (p.names.size() + p.var_positional + p.var_keyword > SORVEX_UNIT::kMaxBound) {
    throw std::invalid_argument(std::string("method ") + name + " has too many parameters");
  }
  // Covers positional parameters only; keyword-only ones may mix required and optional freely. For
  // (a=1, b) the check fails at i = 1.
  for (size_t i = 1; i < p.positional; ++i) {
    if (p.defaults[i - 1] && !p.defaults[i]) {
      throw std::invalid_argument(std::string("method ") + name + ": parameter '" + p.names[i] +
                                  "' without a default follows one with a default");
    }
  }
  std::vector<PyObject*> interned;
  for (const std::string& n : p.names) {
    PyObject* s = PyUnicode_InternFromString(n.c_str());
    if (s == nullptr) throw py::error_already_set();
    interned.push_back(s);
  }
  // `p` refers to `parameters`, which is moved from here, so it must not be read below. The
  // unique_ptr frees the binding if the allocation that follows fails.
  auto binding = std::make_unique<SORVEX_UNIT::Binding>(
      SORVEX_UNIT::Binding{std::move(parameters), std::move(body), std::move(interned)});
  auto* m = PyObject_GC_New(SORVEX_UNIT::MethodObject, SORVEX_UNIT::method_type());
  if (m == nullptr) throw py::error_already_set();
  m->vectorcall = SORVEX_UNIT::method_vectorcall;
  m->dict = PyDict_New();
  m->binding = binding.release();
  // Tracked only once the three fields are set, because a collection may then call
  // method_traverse, which dereferences the binding.
  PyObject_GC_Track(m);
  auto obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(m));
  // Tested after `obj` has taken ownership, so that throwing releases the object and its binding
  // through method_dealloc.
  if (m->dict == nullptr) throw py::error_already_set();
  py::dict d = py::reinterpret_borrow<py::dict>(m->dict);
  d["__name__"] = name;
  d["__qualname__"] = name;
  // Stays None until adopt_methods or a caller sets it.
  d["__module__"] = py::none();
  d["__doc__"] = py::none();
  return obj;
}

}  // namespace sorvex::rt
