// sorvex.infrastructure.prompts.file_registry: FilePromptRegistry, prompts read from the YAML files of one
// directory. The directory is scanned once, on the first lookup; a scan that fails is run again from the
// start by the next lookup, until one completes.
#include <fcntl.h>

#include <cerrno>
#include <string>

#include "runtime/fields.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/yaml_document.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;
namespace contracts = sorvex::contracts;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kRegistryDoc = "Prompt registry that loads PromptTemplates from YAML files in a directory.";

// Opens like the builtin `open` but never blocks: a FIFO named "*.yaml" would otherwise wait for a writer
// (and hold the event loop) forever. Only the opening is non-blocking; reading a regular file is unaffected.
py::object nonblocking_opener() {
  return py::cpp_function([](py::object path, int flags) {
    return SORVEX_CACHED_ATTR("os", "open")(path, flags | O_NONBLOCK);
  });
}

// Refuses anything but a regular file before a byte is read. A directory never gets here: `open` itself
// raises IsADirectoryError for it, as before.
void require_regular_file(const py::object& file, const py::object& path) {
  py::object status = SORVEX_CACHED_ATTR("os", "fstat")(file.attr("fileno")());
  if (rt::truthy(SORVEX_CACHED_ATTR("stat", "S_ISREG")(status.attr("st_mode")))) return;
  rt::throw_exception(py::reinterpret_borrow<py::object>(PyExc_OSError)(EINVAL, "Not a regular file", path));
}

// The document of the file at `path`, opened as text in the platform's default encoding and closed whatever
// parsing does.
py::object read_document(const py::module_& yaml, const py::object& path) {
  py::object file = rt::builtin("open")(path, py::arg("opener") = nonblocking_opener());
  py::object document;
  try {
    require_regular_file(file, path);
    document = sorvex::yaml_document::safe_load(yaml, file);
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return document;
}

// A prompt file whose field has the wrong type: PromptError naming the file and the field, raised out of the
// scan like the file's other faults. Only the value's type is named, never its text: a value the YAML reader
// built from aliases may be a list of a billion shared elements.
[[noreturn]] void refuse_field(const py::object& path, const std::string& problem) {
  py::str message = py::str("Prompt file '{!s}': {}.").format(path, py::str(problem));
  rt::throw_exception(contracts::family_class(contracts::Family::prompt)(message));
}

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// The value of a text field: a str, nothing else.
py::object text_field(const py::dict& mapping, const char* key, const py::object& path) {
  py::object value = mapping[key];
  if (!PyUnicode_Check(value.ptr())) {
    refuse_field(path, "'" + std::string(key) + "' must be a str, not " + type_name(value));
  }
  return value;
}

// The value of `variables`: a list of str, or None where the key is present with an empty value (an absent list,
// as files have always given it); a new empty list when the key is missing.
py::object variables_field(const py::dict& mapping, const py::object& path) {
  if (!mapping.contains("variables")) return py::list();
  py::object value = mapping["variables"];
  if (value.is_none()) return value;
  if (!PyList_Check(value.ptr())) refuse_field(path, "'variables' must be a list of str, not " + type_name(value));
  // The reader's own list, unshared: its items are read in place.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
    PyObject* item = PyList_GET_ITEM(value.ptr(), i);
    if (!PyUnicode_Check(item)) {
      refuse_field(path, "'variables' item " + std::to_string(i) + " must be a str, not " + type_name(item));
    }
  }
  return value;
}

// The template a parsed document describes, or an empty object when the document is not a prompt: only a
// mapping holding both `name` and `template` is one. `name` and `template` must be str and `variables` a list
// of str (refuse_field otherwise); the values are the reader's own.
py::object template_of(const py::object& document, const py::object& path) {
  if (!PyDict_Check(document.ptr())) return py::object();
  py::dict mapping = py::reinterpret_borrow<py::dict>(document);
  if (!mapping.contains("name") || !mapping.contains("template")) return py::object();
  py::object name = text_field(mapping, "name", path);
  py::object text = text_field(mapping, "template", path);
  py::object variables = variables_field(mapping, path);
  py::handle prompt = SORVEX_CACHED_ATTR("sorvex.domain.entities.prompt", "PromptTemplate");
  return prompt(py::arg("name") = name, py::arg("template") = text, py::arg("variables") = variables);
}

// The directory scan: every "*.yaml" / "*.yml" entry directly in the directory, in listing order, later
// files replacing earlier entries of the same name. `_loaded` turns true only after the last entry, so a
// failure (missing directory, unreadable file, bad YAML) propagates unchanged and leaves the next lookup to
// scan again from the first entry.
void load_all(py::object self) {
  if (rt::truthy(SORVEX_ATTR(self, "_loaded"))) return;
  py::module_ yaml = kit::client_library(kit::adapters::FilePromptRegistry);
  py::module_ os = py::module_::import("os");
  // The directory as text whatever form it was given in (str, bytes or os.PathLike, as os.fsdecode takes
  // them), so the entries listed are text and join with it; anything else is a TypeError here.
  py::object directory = SORVEX_CACHED_ATTR("os", "fsdecode")(SORVEX_ATTR(self, "_directory"));
  // Any mapping may sit in `_cache`: it is written through indexing, never converted to a copy.
  py::object cache = SORVEX_ATTR(self, "_cache");
  py::object join = os.attr("path").attr("join");
  py::tuple suffixes = py::make_tuple(".yaml", ".yml");
  for (py::handle entry : os.attr("listdir")(directory)) {
    // Case-sensitive: "c.YAML" is not a prompt file.
    if (!py::bool_(entry.attr("endswith")(suffixes))) continue;
    py::object path = join(directory, entry);
    py::object prompt = template_of(read_document(yaml, path), path);
    if (prompt) cache[SORVEX_ATTR(prompt, "name")] = prompt;
  }
  self.attr(SORVEX_STR("_loaded")) = py::bool_(true);
}

// The directory as the not-found message names it: a path (bytes or os.PathLike too) as the text it names,
// never as a repr; anything else as str() gives it.
py::object shown_directory(py::handle self) {
  py::object directory = SORVEX_ATTR(self, "_directory");
  if (PyUnicode_Check(directory.ptr())) return directory;
  PyObject* path = PyOS_FSPath(directory.ptr());
  if (path == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return directory;
  }
  return SORVEX_CACHED_ATTR("os", "fsdecode")(py::reinterpret_steal<py::object>(path));
}

py::object get(py::object self, py::object name) {
  rt::call_method(self, SORVEX_STR("_load_all"), {});
  py::object cache = SORVEX_ATTR(self, "_cache");
  if (PyDict_Check(cache.ptr())) {
    PyObject* found = PyDict_GetItemWithError(cache.ptr(), name.ptr());
    if (found != nullptr) return rt::make_ok(py::reinterpret_borrow<py::object>(found));
    if (PyErr_Occurred()) throw py::error_already_set();
  } else {
    PyObject* found = PyObject_GetItem(cache.ptr(), name.ptr());
    if (found != nullptr) return rt::make_ok(py::reinterpret_steal<py::object>(found));
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
  }
  py::str message = py::str("Prompt '{!s}' not found in directory '{!s}'.").format(name, shown_directory(self));
  return rt::make_err(contracts::family_class(contracts::Family::prompt)(message));
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_prompts_file_registry, m) {
  namespace registry = contracts::prompt_registry;
  kit::Adapter(m, kit::adapters::FilePromptRegistry, kRegistryDoc)
      // Nothing is read here: a missing directory or YAML reader shows at the first lookup. The directory is
      // kept as given (str, bytes or os.PathLike).
      .init(
          [](py::object self, py::object directory) {
            self.attr("_directory") = directory;
            self.attr("_cache") = py::dict();
            self.attr("_loaded") = py::bool_(false);
          },
          py::arg("directory"))
      .method("_load_all", &load_all)
      .sync<registry::get>(get)
      .sync<registry::register_>([](py::object self, py::object template_) {
        SORVEX_ATTR(self, "_cache")[SORVEX_ATTR(template_, "name")] = template_;
      })
      .doc("get", "Return Ok(the PromptTemplate named name) or Err(PromptError).")
      .doc("register", "Store template under its name, replacing an earlier one; returns None.")
      .define();
}
