// sorvex.domain.entities.config: agent configuration records and the structured-output mode.
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

// Creates the OutputMode enum and the configuration records for retrieval, structured output,
// memory and the agent as a whole. Order matters: OutputConfig takes a field type and default from
// the enum, and AgentConfig uses the three smaller records as field types, so those must be
// defined first. The stages read these settings through state.agent_config.
SORVEX_MODULE(domain_entities_config, m) {
  // The structured-output schemas are models of the data-validation library; importing its base class
  // here makes the library a hard requirement of the domain packages, as intended.
  py::object base_model = py::module_::import("pydantic").attr("BaseModel");
  m.attr("BaseModel") = base_model;
  py::module_ typing = py::module_::import("typing");
  py::object optional = typing.attr("Optional");
  py::object str = rt::builtin("str"), integer = rt::builtin("int"), floating = rt::builtin("float"),
             boolean = rt::builtin("bool");

  py::object enum_cls = py::module_::import("enum").attr("Enum");
  // Enum's call form takes name and value pairs. The module and qualname are given explicitly
  // because pickling a member relies on them to find the class again.
  py::object output_mode = enum_cls(
      "OutputMode",
      py::make_tuple(py::make_tuple("OFF", "off"), py::make_tuple("ENFORCE", "enforce"),
                     py::make_tuple("BEST_EFFORT", "best_effort")),
      py::arg("module") = m.attr("__name__"), py::arg("qualname") = "OutputMode");
  output_mode.attr("__doc__") = py::none();
  m.attr("OutputMode") = output_mode;

  py::object retrieval = rt::define_record(m, "RetrievalConfig",
                                           {{"top_k", integer, rt::Default{py::int_(20)}},
                                            {"top_n", integer, rt::Default{py::int_(5)}},
                                            {"score_threshold", floating, rt::Default{py::float_(0.45)}},
                                            {"min_results", integer, rt::Default{py::int_(1)}}});
  // With the defaults, GeneratorStage skips structured parsing; it needs both a schema and a mode
  // other than OFF.
  py::object output = rt::define_record(
      m, "OutputConfig",
      {{"schema", optional[typing.attr("Type")[base_model]], rt::Default{py::none()}},
       {"mode", output_mode, rt::Default{output_mode.attr("OFF")}}});
  py::object memory = rt::define_record(
      m, "MemoryConfig",
      {{"summary_prompt", str, rt::Default{py::str("memory-summarizer-v1")}},
       {"max_turns_before_summary", integer, rt::Default{py::int_(6)}}});
  // The retrieval and output defaults come from factories, so agents do not share one default
  // instance. Only name and prompt_name have to be supplied.
  rt::define_record(m, "AgentConfig",
                    {{"name", str},
                     {"prompt_name", str},
                     {"retrieval", retrieval, rt::Factory{retrieval}},
                     {"output", output, rt::Factory{output}},
                     {"memory", optional[memory], rt::Default{py::none()}},
                     {"stream", boolean, rt::Default{py::bool_(false)}},
                     {"accept_agent_input", boolean, rt::Default{py::bool_(false)}}});
}
