// sorvex.application.graph.state: the run states of query and indexing graphs, and field merging.
#include "runtime/errors.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {

// The first callable metadata item of the field's Annotated type; `overwrite` when there is none or the
// declared types cannot be resolved. Resolved anew on every call: classes may change.
py::object get_reducer(py::object cls, py::object field_name) {
  // The object takes a reference of its own, so the early returns below hand the caller something
  // it owns.
  auto overwrite = py::reinterpret_borrow<py::object>(SORVEX_CACHED_ATTR("sorvex.application.graph.channels", "overwrite"));
  py::module_ typing = py::module_::import("typing");
  py::object hints;
  try {
    // include_extras keeps the Annotated wrappers, which get_type_hints removes by default, and
    // the reducers would go with them. Annotations written as strings are evaluated during this
    // call, so a name that cannot be found raises here.
    hints = typing.attr("get_type_hints")(cls, py::arg("include_extras") = true);
  } catch (py::error_already_set& e) {
    // Only exceptions that rt::is_ordinary accepts lead to the fallback; the others go on to the
    // caller.
    if (!rt::is_ordinary(e.value())) throw;
    return overwrite;
  }
  // The result is a borrowed reference, and it is null both for a field that is not there and for
  // a failed lookup. PyErr_Occurred below tells the two apart.
  PyObject* declared = PyDict_Check(hints.ptr()) ? PyDict_GetItemWithError(hints.ptr(), field_name.ptr()) : nullptr;
  if (declared == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return overwrite;
  }
  py::object type = py::reinterpret_borrow<py::object>(declared);  // owned: the calls below run Python code
  // Only the outermost type is looked at. A reducer inside another type, as in
  // Optional[Annotated[List[Any], extend]], is not found, and the field gets overwrite.
  if (typing.attr("get_origin")(type).is(typing.attr("Annotated"))) {
    for (py::handle item : type.attr("__metadata__")) {
      // For Annotated[List[Chunk], extend] the metadata is the tuple (extend,), so extend is
      // returned. Classes are callable as well: a type placed in the metadata ahead of the reducer
      // would be taken in its place.
      if (PyCallable_Check(item.ptr())) return py::reinterpret_borrow<py::object>(item);
    }
  }
  return overwrite;
}

// The fields of cls decide what is merged, so base and update must both have each of them, while
// further attributes of update are ignored. The results are set on the copy, not on base. The copy
// is shallow, however, so a reducer that changes its first argument in place would change base's
// own value.
py::object merge_state(py::object cls, py::object base, py::object update) {
  py::object merged = py::module_::import("copy").attr("copy")(base);
  for (py::handle field : py::module_::import("dataclasses").attr("fields")(cls)) {
    py::object name = field.attr("name");
    py::object reducer = get_reducer(cls, name);
    // The reducer gets the old value first and the new one second. Both are read from the inputs
    // and not from merged, so the result for one field does not depend on the fields handled
    // before it.
    py::setattr(merged, name, reducer(py::getattr(base, name), py::getattr(update, name)));
  }
  return merged;
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(application_graph_state, m) {
  // The declared field types stay strings until a reducer is looked up; they resolve in this namespace.
  py::module_ typing = py::module_::import("typing");
  // The annotation strings below can use a name only if it is set on this module or is a builtin.
  // get_type_hints resolves a class as a whole, so one name that fails to resolve affects the
  // reducers of all its fields, not just the field that uses it. A new annotation therefore needs
  // its names added here or in the lines that follow.
  for (const char* name : {"Annotated", "Any", "AsyncIterator", "Dict", "List", "Optional"}) {
    m.attr(name) = typing.attr(name);
  }
  py::module_ entities = py::module_::import("sorvex.domain.entities");
  for (const char* name : {"AgentConfig", "AgentResponse", "Chunk", "MetadataFilter", "QueryContext"}) {
    m.attr(name) = entities.attr(name);
  }
  m.attr("PipelineWarning") = py::module_::import("sorvex.shared.events").attr("PipelineWarning");
  py::module_ channels = py::module_::import("sorvex.application.graph.channels");
  m.attr("extend") = channels.attr("extend");
  m.attr("overwrite") = channels.attr("overwrite");

  py::object list = rt::builtin("list"), dict = rt::builtin("dict"), none = py::none();
  auto t = [](const char* annotation) { return py::str(annotation); };
  // chunks, warnings and parallel_results declare extend as their reducer; the other fields
  // declare none and get overwrite. Lists and dicts are given as factories rather than as ready
  // values, so that records do not share one container.
  rt::define_record(m, "RAGState",
                    {{"query_context", t("QueryContext")},
                     {"agent_config", t("AgentConfig")},
                     {"metadata_filter", t("Optional[MetadataFilter]"), rt::Default{none}},
                     {"chunks", t("Annotated[List[Chunk], extend]"), rt::Factory{list}},
                     {"reranker_scores", t("Dict[str, float]"), rt::Factory{dict}},
                     {"answer", t("Optional[str]"), rt::Default{none}},
                     {"structured_answer", t("Optional[Any]"), rt::Default{none}},
                     {"stream_gen", t("Optional[AsyncIterator]"), rt::Default{none}},
                     {"low_confidence", t("bool"), rt::Default{py::bool_(false)}},
                     {"retry_count", t("int"), rt::Default{py::int_(0)}},
                     {"warnings", t("Annotated[List[PipelineWarning], extend]"), rt::Factory{list}},
                     {"parallel_results", t("Annotated[List[Any], extend]"), rt::Factory{list}},
                     {"extra", t("Dict[str, Any]"), rt::Factory{dict}}},
                    {.doc = "Run state of a query graph: the question, the agent's configuration and what the "
                            "stages produce on the way to an answer."});
  // No field here is Annotated, so get_reducer gives overwrite for each of them. That includes
  // chunks and warnings, which RAGState declares with extend.
  rt::define_record(m, "IndexingContext",
                    {{"collection", t("str")},
                     {"documents", t("List"), rt::Factory{list}},
                     {"chunks", t("List[Chunk]"), rt::Factory{list}},
                     {"embeddings", t("List[List[float]]"), rt::Factory{list}},
                     {"warnings", t("List[PipelineWarning]"), rt::Factory{list}},
                     {"extra", t("Dict[str, Any]"), rt::Factory{dict}}},
                    {.doc = "Run state of an indexing graph: the collection, its documents, chunks and vectors."});

  rt::def(m, "merge_state", &merge_state,
          "Return a shallow copy of base with every field of cls merged with update's value by the field's "
          "reducer.",
          py::arg("cls"), py::arg("base"), py::arg("update"));
  rt::def(m, "_get_reducer", &get_reducer, "The reducer a field of cls declares, or overwrite.", py::arg("cls"),
          py::arg("field_name"));
}
