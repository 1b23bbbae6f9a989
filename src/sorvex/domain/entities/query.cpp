// sorvex.domain.entities.query: the question, its metadata filter and the context it runs in.
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

// Defines three record classes, each built on the one before: the filter class types the query's
// metadata_filter, and the query class types the context's query field. The typing objects made
// first are shared by all three definitions.
SORVEX_MODULE(domain_entities_query, m) {
  py::object str = rt::builtin("str"), dict = rt::builtin("dict"), list = rt::builtin("list");
  py::module_ typing = py::module_::import("typing");
  py::object optional = typing.attr("Optional");
  py::object any = typing.attr("Any");
  // Subscripting with a tuple is what Python does for Dict[str, Any].
  py::object str_map = typing.attr("Dict")[py::make_tuple(str, any)];

  // The returned class is kept because the next record needs it inside Optional.
  py::object filter = rt::define_record(m, "MetadataFilter",
                                        {{"must", str_map, rt::Factory{dict}},
                                         {"should", str_map, rt::Factory{dict}},
                                         {"must_not", str_map, rt::Factory{dict}}},
                                        {.doc = "Filter applied to vector store searches. Value object."});
  // Only text has no default. The dict field goes through a factory, the None fields through a
  // plain default.
  py::object query = rt::define_record(m, "Query",
                                       {{"text", str},
                                        {"metadata_filter", optional[filter], rt::Default{py::none()}},
                                        {"session_id", optional[str], rt::Default{py::none()}},
                                        {"extra", str_map, rt::Factory{dict}}},
                                       {.doc = "The user's question with optional context. Value object."});
  // This session_id is a field apart from the one in the wrapped query; nothing here links them.
  rt::define_record(m, "QueryContext",
                    {{"query", query},
                     {"session_id", optional[str], rt::Default{py::none()}},
                     {"history", typing.attr("List")[typing.attr("Dict")[py::make_tuple(str, str)]], rt::Factory{list}}},
                    {.doc = "Wraps a Query with session-level context for pipeline/graph execution."});
}
