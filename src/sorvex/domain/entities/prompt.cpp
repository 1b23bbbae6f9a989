// sorvex.domain.entities.prompt: a named prompt template with brace placeholders.
#include "runtime/fields.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

SORVEX_MODULE(domain_entities_prompt, m) {
  py::object str = rt::builtin("str");
  py::dict methods;
  // Keyword values only; the template's own format() does the work, so its errors reach the caller as is.
  methods["format"] = rt::method("format", [](py::object self, py::kwargs values) {
    py::object template_ = SORVEX_ATTR(self, "template");
    if (values.empty()) return rt::call_method(template_, SORVEX_STR("format"), {});
    return SORVEX_ATTR(template_, "format")(**values);
  });
  rt::define_record(m, "PromptTemplate",
                    {{"name", str},
                     {"template", str},
                     {"variables", py::module_::import("typing").attr("List")[str], rt::Factory{rt::builtin("list")}}},
                    {.doc = "A named prompt template with variable placeholders.", .methods = methods});
}
