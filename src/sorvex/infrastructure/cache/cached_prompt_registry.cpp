// sorvex.infrastructure.cache.cached_prompt_registry: CachedPromptRegistry, a time-to-live cache in front
// of any prompt registry.
#include "runtime/fields.hpp"
#include "runtime/lookup.hpp"
#include "sorvex/infrastructure/adapter.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;
namespace contracts = sorvex::contracts;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kModuleName = "sorvex.infrastructure.cache.cached_prompt_registry";

constexpr const char* kModuleDoc =
    "CachedPromptRegistry: a time-to-live cache in front of any prompt registry.\n\n"
    "Entry ages are measured with the module attribute ``_monotonic`` (``time.monotonic`` by default),\n"
    "looked up anew at every clock reading, so a test can drive the clock by replacing it.";

constexpr const char* kRegistryDoc = "Decorator that caches prompt lookups with a configurable TTL.";

// A reading of the module's clock `_monotonic`, looked up at each call so that replacing the attribute
// takes effect at once.
py::object now() {
  // sys.modules directly: PyImport_GetModule would also inspect the module's spec on every call.
  PyObject* found = PyDict_GetItemWithError(PyImport_GetModuleDict(), SORVEX_STR(kModuleName).ptr());
  if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  py::object module = found != nullptr ? py::reinterpret_borrow<py::object>(found) : py::module_::import(kModuleName);
  py::object clock = SORVEX_ATTR(module, "_monotonic");
  PyObject* reading = PyObject_CallNoArgs(clock.ptr());
  if (reading == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(reading);
}

bool compare(PyObject* a, PyObject* b, int op) {
  PyObject* r = PyObject_RichCompare(a, b, op);
  if (r == nullptr) throw py::error_already_set();
  bool result = rt::truthy(r);
  Py_DECREF(r);
  return result;
}

// Fresh when the time to live is zero or negative (the clock is not read), otherwise when the entry's
// age is strictly less than the time to live: an entry exactly as old as the time to live is stale.
bool is_fresh(py::object self, py::object stored_at) {
  py::object ttl = SORVEX_ATTR(self, "_ttl");
  if (compare(ttl.ptr(), py::int_(0).ptr(), Py_LE)) return true;
  py::object age = py::reinterpret_steal<py::object>(PyNumber_Subtract(now().ptr(), stored_at.ptr()));
  if (!age) throw py::error_already_set();
  return compare(age.ptr(), ttl.ptr(), Py_LT);
}


// A fresh entry is served as a new Ok without asking the wrapped registry, and a hit never renews the
// entry. Otherwise the wrapped registry's result object is returned as it is; only an Ok is stored, under
// the name asked for, so an Err leaves any stale entry in place (counted, never served).
py::object get(py::object self, py::object name) {
  py::object cache = SORVEX_ATTR(self, "_cache");
  py::object entry = rt::lookup(cache, name);
  if (entry) {
    // Entries are (template, stored_at) pairs; `_cache` is visible, so check before reading one as such.
    if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 2) {
      throw py::type_error(std::string("CachedPromptRegistry._cache entries must be (template, stored_at) "
                                       "tuples, not ") + Py_TYPE(entry.ptr())->tp_name);
    }
    py::object value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 0));
    py::object stored_at = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry.ptr(), 1));
    py::object fresh = rt::call_method(self, SORVEX_STR("_is_fresh"), {stored_at});
    if (rt::truthy(fresh.ptr())) return rt::make_ok(value);
  }
  py::object result = rt::call_method(SORVEX_ATTR(self, "_inner"), SORVEX_STR("get"), {name});
  if (rt::is_ok(result)) {
    py::object value = SORVEX_ATTR(result, "value");
    if (PyObject_SetItem(cache.ptr(), name.ptr(), py::make_tuple(value, now()).ptr()) < 0) {
      throw py::error_already_set();
    }
  }
  return result;
}

// The wrapped registry registers first; the template is cached only when that did not raise.
void register_template(py::object self, py::object template_) {
  rt::call_method(SORVEX_ATTR(self, "_inner"), SORVEX_STR("register"), {template_});
  py::object cache = SORVEX_ATTR(self, "_cache");
  py::object pair = py::make_tuple(template_, now());
  if (PyObject_SetItem(cache.ptr(), SORVEX_ATTR(template_, "name").ptr(), pair.ptr()) < 0) {
    throw py::error_already_set();
  }
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_cache_cached_prompt_registry, m) {
  namespace registry = contracts::prompt_registry;
  m.doc() = kModuleDoc;
  m.attr("_monotonic") = py::module_::import("time").attr("monotonic");

  kit::Adapter(m, kit::adapters::CachedPromptRegistry, kRegistryDoc)
      .init(
          [](py::object self, py::object inner, py::object ttl_seconds) {
            self.attr("_inner") = inner;
            self.attr("_ttl") = ttl_seconds;
            self.attr("_cache") = py::dict();
          },
          py::arg("inner"), py::arg("ttl_seconds") = 300)
      .sync<registry::get>(get)
      .sync<registry::register_>(register_template)
      .method(
          "invalidate",
          [](py::object self, py::object name) {
            py::object cache = SORVEX_ATTR(self, "_cache");
            if (PyObject_DelItem(cache.ptr(), name.ptr()) < 0) {  // any mapping in `_cache`
              if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
              PyErr_Clear();
            }
          },
          py::arg("name"))
      .method("clear_cache", [](py::object self) { SORVEX_ATTR(self, "_cache").attr("clear")(); })
      .method("cache_size",
              [](py::object self) {
                Py_ssize_t size = PyObject_Length(SORVEX_ATTR(self, "_cache").ptr());
                if (size < 0) throw py::error_already_set();
                return py::int_(size);
              })
      .method("_is_fresh", &is_fresh, py::arg("stored_at"))
      .doc("invalidate", "Force the next get() to re-fetch from the inner registry.")
      .doc("get", "Return Ok(template) from the cache while fresh, else the inner registry's result (an Ok is cached).")
      .doc("register", "Register template with the inner registry, then cache it; returns None.")
      .doc("clear_cache", "Drop every cached template; returns None.")
      .doc("cache_size", "Return the number of cached entries, fresh or stale.")
      .define();
}
