// What the two in-process generation providers share (hf_pipeline.cpp, llama_cpp.cpp): the model loaded
// lazily on the instance's one worker (sorvex/infrastructure/local_model.hpp), the call of
// `_format_messages` on the caller's task, the blocking `_invoke_sync` on the worker, and the stream that
// hands the whole answer over as one piece.
//
// Every step is reached through the instance (`self._format_messages`, `self._invoke_sync`, `self._load`,
// `self.ainvoke`), so a subclass that overrides one of them takes part.
#pragma once

#include "runtime/async_gen.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/py.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/local_model.hpp"

namespace sorvex::local_generation {

// The loaded object of `self` (in `spec.field`), loading it first when there is none; on the worker only.
// The runtime's entry point is looked up as `from <module> import <entry>` would: a missing module, or a
// missing or unimportable entry, raises ImportError(spec.install_message) from the import error; any other
// failure of the lookup or of `spec.build` propagates unchanged and leaves the field None.
py::object load(const py::object& self, const local_model::Spec& spec);

// ainvoke(messages, **kwargs): prompt = self._format_messages(messages) and the running loop, both raised
// when they fail; then self._invoke_sync(prompt) on the worker, answered as Ok(text), or as
// Err(GenerationError(str(failure))) for an ordinary failure. Call keywords are ignored; cancellation
// passes.
sorvex::rt::Task<py::object> invoke(py::object self, py::object messages, py::dict kwargs);

// astream(messages, **kwargs): nothing runs before the first pull; then awaits self.ainvoke(messages,
// **kwargs) and yields its text once (also when empty), or raises GenerationError(<the Err's message>)
// without a cause. What ainvoke raises reaches the consumer unchanged.
sorvex::rt::AsyncGen stream(py::object self, py::object messages, py::dict kwargs);

// The prompt made of one line per message and a last cue line: the lines are line(role, content) with
// role = the message's "role" entry or "user", content = its "content" entry or ""; they are joined with
// "\n" and `cue` ("\nassistant:") is appended. Reads the messages through their iterator, so a list changed
// by a message's own code while it is being read is never indexed out of range.
py::object join_lines(const py::object& messages, py::object (*line)(const py::object& role, const py::object& content),
                      const char* cue);

// The operations of a local generation provider: ainvoke (invoke) and astream (stream), and the steps
// they reach through the instance: _format_messages(messages), _invoke_sync(prompt) and _load().
template <class Format, class InvokeSync, class Load>
sorvex::kit::Adapter& operations(sorvex::kit::Adapter& adapter, Format format_messages, InvokeSync invoke_sync,
                                 Load load) {
  namespace llm = sorvex::contracts::llm;
  return adapter.task<llm::ainvoke>(invoke)
      .generator<llm::astream>(stream)
      .method("_format_messages", format_messages, py::arg("messages"))
      .method("_invoke_sync", invoke_sync, py::arg("prompt"))
      .method("_load", load);
}

}  // namespace sorvex::local_generation
