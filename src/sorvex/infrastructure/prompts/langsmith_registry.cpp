// sorvex.infrastructure.prompts.langsmith_registry: LangSmithPromptRegistry, prompt templates pulled by
// name from the LangSmith prompt hub through the client library, each kept for the registry's life.
//
// The template text of a pulled object: its `template` attribute when it has one (a plain prompt); for a
// chat prompt (no `template`, but `messages`) the template of its system message, and an Err when it has
// none (its printed form would be a repr, useless as a system prompt); any other object's printed form.
#include <string>
#include <utility>

#include "runtime/errors.hpp"
#include "runtime/fields.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/infrastructure/adapter.hpp"

namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kRegistryDoc = "Prompt registry backed by LangSmith prompt hub.";

// Client(api_key=...) with a key, Client() without one: the library then finds its own credentials.
py::object make_client(const py::object& api_key) {
  py::object client_class = sorvex::kit::client_library(sorvex::kit::adapters::LangSmithPromptRegistry).attr("Client");
  return rt::given(api_key) ? client_class(py::arg("api_key") = api_key) : client_class();
}

// getattr(obj, name, None) by the interpreter's rules: a missing attribute gives None, other errors raise.
py::object attribute_or_none(py::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

// hasattr(obj, name): only an AttributeError means "absent".
bool has_attribute(py::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value != nullptr) {
    Py_DECREF(value);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return false;
}

bool is_text(py::handle obj, const char* text) { return PyUnicode_Check(obj.ptr()) && py::str(obj).cast<std::string>() == text; }

// Whether a chat prompt's message is the system one: a message object of type "system", a message
// template whose message class is the system message, or a role template with the role "system".
bool is_system_message(py::handle message) {
  if (is_text(attribute_or_none(message, "type"), "system")) return true;
  py::object message_class = attribute_or_none(message, "_msg_class");
  if (!message_class.is_none() && is_text(attribute_or_none(message_class, "__name__"), "SystemMessage")) return true;
  return is_text(attribute_or_none(message, "role"), "system");
}

// The template text of a chat prompt's first system message: its prompt's template, or its content.
py::object system_text(py::handle chat_prompt) {
  for (py::handle message : attribute_or_none(chat_prompt, "messages")) {
    if (!is_system_message(message)) continue;
    py::object prompt = attribute_or_none(message, "prompt");
    if (!prompt.is_none() && has_attribute(prompt, "template")) return prompt.attr("template");
    py::object content = attribute_or_none(message, "content");
    if (PyUnicode_Check(content.ptr())) return content;
  }
  throw py::value_error("the pulled chat prompt has no system message with a text template");
}

py::object template_text(const py::object& pulled) {
  if (has_attribute(pulled, "template")) return pulled.attr("template");
  if (has_attribute(pulled, "messages")) return system_text(pulled);
  return py::str(pulled);
}

py::object get(py::object self, py::object name) {
  py::object cache = SORVEX_ATTR(self, "_cache");
  PyObject* cached = PyObject_GetItem(cache.ptr(), name.ptr());
  if (cached != nullptr) return rt::make_ok(py::reinterpret_steal<py::object>(cached));
  if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
  PyErr_Clear();
  py::object result;
  py::object failure;
  try {
    py::object pulled = rt::call_method(SORVEX_ATTR(self, "_client"), SORVEX_STR("pull_prompt"), {name});
    py::object text = template_text(pulled);
    py::object prompt = SORVEX_CACHED_ATTR("sorvex.domain.entities.prompt", "PromptTemplate")(
        py::arg("name") = name, py::arg("template") = text);
    cache[name] = prompt;
    result = rt::make_ok(prompt);
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure) {
    if (!rt::is_ordinary(failure)) rt::throw_exception(failure);
    std::string message = "LangSmith lookup failed for '" + py::str(name).cast<std::string>() +
                          "': " + py::str(failure).cast<std::string>();
    return rt::make_err(rt::error_class("PromptError")(message));
  }
  return result;
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_prompts_langsmith_registry, m) {
  py::dict ns;
  // cache_ttl_seconds is accepted and has no effect: pulled templates are kept for the registry's life.
  ns["__init__"] = rt::method(
      "__init__",
      [](py::object self, py::object api_key, py::object cache_ttl_seconds) {
        (void)cache_ttl_seconds;
        self.attr("_client") = make_client(api_key);
        self.attr("_cache") = py::dict();
      },
      py::arg("api_key") = py::str(""), py::arg("cache_ttl_seconds") = 300);
  ns["get"] = rt::method("get", get, py::arg("name"));
  ns["register"] = rt::method(
      "register",
      [](py::object self, py::object template_) {
        py::object cache = SORVEX_ATTR(self, "_cache");
        if (PyObject_SetItem(cache.ptr(), SORVEX_ATTR(template_, "name").ptr(), template_.ptr()) < 0) {
          throw py::error_already_set();
        }
      },
      py::arg("template"));
  sorvex::kit::refuse_pickling(ns);  // its client holds the api key
  ns["get"].attr("__doc__") = "The template named name: from memory, or pulled from the hub and kept.";
  ns["register"].attr("__doc__") = "Keep template under its name; nothing is sent to the hub.";
  rt::define_class(m, "LangSmithPromptRegistry", kRegistryDoc, ns);
}
