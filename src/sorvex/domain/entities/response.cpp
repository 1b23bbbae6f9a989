// sorvex.domain.entities.response: what an agent run returns to its caller.
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

// Defines the record an agent run returns, after importing the classes its annotations name:
// pydantic's BaseModel, the chunk and the pipeline warning. No field is required.
SORVEX_MODULE(domain_entities_response, m) {
  py::object base_model = py::module_::import("pydantic").attr("BaseModel");
  // Also makes BaseModel an attribute of this module, beside the record.
  m.attr("BaseModel") = base_model;
  py::module_ typing = py::module_::import("typing");
  py::object optional = typing.attr("Optional");
  py::object any = typing.attr("Any");
  py::object list = rt::builtin("list"), dict = rt::builtin("dict");
  // Imported while this module is being set up, so that module must not need AgentResponse at its
  // own import.
  py::object chunk = py::module_::import("sorvex.domain.entities.chunk").attr("Chunk");
  py::object warning = py::module_::import("sorvex.shared.events").attr("PipelineWarning");
  // Output may be text, a model or None.
  rt::define_record(m, "AgentResponse",
                    {{"output", optional[typing.attr("Union")[py::make_tuple(rt::builtin("str"), base_model)]],
                      rt::Default{py::none()}},
                     {"structured", optional[base_model], rt::Default{py::none()}},
                     {"chunks", typing.attr("List")[chunk], rt::Factory{list}},
                     {"warnings", typing.attr("List")[warning], rt::Factory{list}},
                     {"metadata", typing.attr("Dict")[py::make_tuple(rt::builtin("str"), any)], rt::Factory{dict}}},
                    {.doc = "The final output produced by a RAGAgent run."});
}
