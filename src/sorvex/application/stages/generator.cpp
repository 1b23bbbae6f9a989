// sorvex.application.stages.generator: GeneratorStage answers the query from the retrieved chunks with a
// language model, optionally streaming or parsing the answer into a structured-output schema.
#include <string>

#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/fields.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/application/stages/stage.hpp"
#include "sorvex/domain/interfaces/operations.hpp"

namespace contracts = sorvex::contracts;

namespace rt = sorvex::rt;
namespace stages = sorvex::stages;

namespace {
namespace SORVEX_UNIT {

// Builds a chat message list from the run state and sends it to the model in _llm. With
// agent_config.stream set, run stores the stream in state.stream_gen and finishes; otherwise it
// awaits the model and passes the result to apply, which writes state.answer and then tries
// structured parsing. Prompt resolution and parsing are called by name on the Python object, so
// they go through its methods instead of straight to the C++ functions. An Err from the model
// becomes a warning in the state.
constexpr const char* kDoc =
    "Graph node: build the chat messages (system prompt, history, context and question) and generate the answer.\n"
    "SRP: prompt assembly + one LLM call (or handing over its stream) + optional structured parsing.\n"
    "Does NOT retrieve or rerank. Pattern: Template Method (resolve prompt \u2192 call \u2192 parse).";

constexpr const char* kDefaultSystemPrompt =
    "You are a helpful assistant. Answer the question using the provided context.";

// The C API reports failure by a negative return with a Python error pending; the throw passes
// that error on as a C++ exception.
py::dict message(py::handle role, py::handle content) {
  py::dict m;
  if (PyDict_SetItem(m.ptr(), SORVEX_STR("role").ptr(), role.ptr()) < 0) throw py::error_already_set();
  if (PyDict_SetItem(m.ptr(), SORVEX_STR("content").ptr(), content.ptr()) < 0) throw py::error_already_set();
  return m;
}

py::object add(py::handle a, py::handle b) {
  // PyNumber_Add returns a new reference, so it is stolen and not borrowed; null means a Python
  // error is already set.
  auto r = py::reinterpret_steal<py::object>(PyNumber_Add(a.ptr(), b.ptr()));
  if (!r) throw py::error_already_set();
  return r;
}

// "Context:\n" + the chunk contents joined by blank lines + "\n\nQuestion: " + the query text.
py::object user_text(py::handle state) {
  // Chunks "A" and "B" with the question "Q?" give "Context:\nA\n\nB\n\nQuestion: Q?". Without
  // chunks the heading stays, followed by an empty context.
  py::list contents;
  for (py::handle chunk : SORVEX_ATTR(state, "chunks")) {
    py::object content = SORVEX_ATTR(chunk, "content");
    if (PyList_Append(contents.ptr(), content.ptr()) < 0) throw py::error_already_set();
  }
  // The join accepts only str items, so a chunk whose content has another type raises TypeError
  // here.
  auto context = py::reinterpret_steal<py::object>(PyUnicode_Join(SORVEX_STR("\n\n").ptr(), contents.ptr()));
  if (!context) throw py::error_already_set();
  py::object question = SORVEX_ATTR(SORVEX_ATTR(SORVEX_ATTR(state, "query_context"), "query"), "text");
  return add(add(add(SORVEX_STR("Context:\n"), context), SORVEX_STR("\n\nQuestion: ")), question);
}

// System message, the history's own entries, user message.
py::list build_messages(py::handle self, py::handle state) {
  py::object name = SORVEX_ATTR(SORVEX_ATTR(state, "agent_config"), "prompt_name");
  py::object system = rt::call_method(self, SORVEX_STR("_resolve_system_prompt"), {name, state});
  py::object user = user_text(state);
  py::list messages;
  auto append = [&messages](const py::object& item) {
    if (PyList_Append(messages.ptr(), item.ptr()) < 0) throw py::error_already_set();
  };
  append(message(SORVEX_STR("system"), system));
  // History entries go in as the same objects, unchecked and in their own order, so they must
  // already have the message shape the model provider expects.
  for (py::handle entry : SORVEX_ATTR(SORVEX_ATTR(state, "query_context"), "history")) {
    append(py::reinterpret_borrow<py::object>(entry));
  }
  append(message(SORVEX_STR("user"), user));
  return messages;
}

// The default prompt is used in two cases: no registry was given, or its result is not Ok. Neither
// case adds a warning here; PromptLoaderStage is the node that reports a missing prompt. An
// exception raised by the registry is not caught.
py::object resolve_system_prompt(py::object self, py::object name, py::object state) {
  (void)state;
  py::object registry = SORVEX_ATTR(self, "_registry");
  if (registry.is_none()) return py::reinterpret_borrow<py::object>(SORVEX_STR(kDefaultSystemPrompt));
  py::object result = contracts::call_positional<contracts::prompt_registry::get>(registry, name);
  // No values are handed to format, so the template has to render without any supplied from here.
  if (stages::is_ok(result)) return rt::call_method(SORVEX_ATTR(result, "value"), SORVEX_STR("format"), {});
  return py::reinterpret_borrow<py::object>(SORVEX_STR(kDefaultSystemPrompt));
}

// schema(**obj), with the interpreter's error for a value that is not a mapping.
py::object construct(py::handle schema, py::handle obj) {
  // PyObject_Call needs a real dict for its keywords, so JSON values such as lists and numbers are
  // turned away first. For a schema Answer in module app and the parsed value [1], the message
  // reads "app.Answer() argument after ** must be a mapping, not list"; the module prefix is
  // dropped for builtins.
  if (!PyDict_Check(obj.ptr())) {
    std::string callee = py::str(schema.attr("__qualname__")).cast<std::string>() + "()";
    py::object module = py::getattr(schema, "__module__", py::none());
    if (PyUnicode_Check(module.ptr()) && !stages::equal(module, py::str("builtins"))) {
      callee = module.cast<std::string>() + "." + callee;
    }
    throw py::type_error(callee + " argument after ** must be a mapping, not " +
                         std::string(Py_TYPE(obj.ptr())->tp_name));
  }
  PyObject* r = PyObject_Call(schema.ptr(), py::tuple().ptr(), obj.ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Members are fetched by their uppercase name, such as OFF, and not by their value "off".
py::object output_mode(py::handle member) {
  return SORVEX_CACHED_ATTR("sorvex.domain.entities.config", "OutputMode").attr(member);
}

// Does nothing without a schema or with mode OFF. Otherwise the text is parsed as JSON and its
// keys become keyword arguments of the schema. A failure leaves structured_answer unassigned;
// ENFORCE and BEST_EFFORT differ only in that ENFORCE also records a warning.
py::object maybe_parse_structured(py::object self, py::object state, py::object text) {
  (void)self;
  py::object output = SORVEX_ATTR(SORVEX_ATTR(state, "agent_config"), "output");
  py::object schema = SORVEX_ATTR(output, "schema");
  py::object mode = SORVEX_ATTR(output, "mode");
  if (schema.is_none() || stages::equal(mode, output_mode(SORVEX_STR("OFF")))) return state;
  py::object failure;
  try {
    py::object parsed = SORVEX_CACHED_ATTR("json", "loads")(text);
    state.attr(SORVEX_STR("structured_answer")) = construct(schema, parsed);
  } catch (py::error_already_set& e) {
    // Python errors that do not count as ordinary are not parsing failures and must keep
    // travelling outwards.
    if (!rt::is_ordinary(e.value())) throw;
    failure = py::reinterpret_borrow<py::object>(e.value());
  } catch (py::builtin_exception& e) {
    // The type_error from construct is a C++ exception without a Python object, so it is converted
    // to one whose text add_warning can read.
    failure = rt::exception_from_current();
  }
  if (failure && stages::equal(mode, output_mode(SORVEX_STR("ENFORCE")))) {
    stages::add_warning(state, SORVEX_STR("Structured parsing failed: "), failure, SORVEX_STR("GeneratorStage"));
  }
  return state;
}

// The answer is stored before parsing starts, so the raw text stays available when parsing fails.
// A result that is neither Err nor Ok leaves the state as it was.
void apply(py::handle self, py::handle state, py::handle result) {
  if (stages::is_err(result)) {
    stages::warn_err(state, SORVEX_STR("Generation failed: "), result, SORVEX_STR("GeneratorStage"));
  } else if (stages::is_ok(result)) {
    py::object text = SORVEX_ATTR(result, "value");
    state.attr(SORVEX_STR("answer")) = text;
    // The return value is ignored: a replacement for this method has to change the state it is
    // given, not return a new one.
    rt::call_method(self, SORVEX_STR("_maybe_parse_structured"), {state, text});
  }
}

bool streaming(py::handle state) {
  return stages::truthy(SORVEX_ATTR(SORVEX_ATTR(state, "agent_config"), "stream"));
}

// The provider's stream goes into the state before its first step: nothing is requested yet.
void hand_over_stream(py::handle self, py::handle state, const py::list& messages) {
  py::object llm = SORVEX_ATTR(self, "_llm");
  state.attr(SORVEX_STR("stream_gen")) = contracts::call_positional<contracts::llm::astream>(llm, messages);
}

// llm.ainvoke(messages)
py::object start_generation(py::handle self, const py::list& messages) {
  py::object llm = SORVEX_ATTR(self, "_llm");
  return contracts::call_positional<contracts::llm::ainvoke>(llm, messages);
}

rt::Task<py::object> run(py::object self, py::object state) {
  rt::Held<py::list> messages = build_messages(self, state);
  if (streaming(state)) {
    hand_over_stream(self, state, messages);
    // This path leaves state.answer alone and skips structured parsing even when a schema is
    // configured, because the text does not exist until someone reads the stream.
    co_return state;
  }
  rt::Held<> result = co_await rt::await_py(start_generation(self, messages));
  apply(self, state, result);
  co_return state;
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(application_stages_generator, m) {
  py::dict ns;
  ns["__init__"] = rt::method(
      "__init__",
      [](py::object self, py::object llm, py::object registry) {
        self.attr("_llm") = llm;
        self.attr("_registry") = registry;
      },
      py::arg("llm"), py::arg("registry") = py::none());
  ns["run"] = rt::method(
      "run",
      [](py::object self, py::object state) {
        return rt::to_coroutine(run(std::move(self), std::move(state)), "GeneratorStage.run");
      },
      py::arg("state"));
  // build_messages and apply find these two methods by name, so renaming one here means changing
  // the string in its caller too.
  ns["_resolve_system_prompt"] = rt::method("_resolve_system_prompt", &resolve_system_prompt, py::arg("name"),
                                            py::arg("state"));
  ns["_maybe_parse_structured"] = rt::method("_maybe_parse_structured", &maybe_parse_structured, py::arg("state"),
                                             py::arg("text"));
  ns["run"].attr("__doc__") =
      "Store the answer, or the unstarted token stream when streaming, in the state; returns the same state.";
  rt::define_class(m, "GeneratorStage", kDoc, ns, stages::stage_bases());
}
