// sorvex.shared.errors: the library's error classes, one base and one class per family of failure.
#include "runtime/modules.hpp"

namespace {
namespace SORVEX_UNIT {

struct ErrorDef {
  const char* name;
  // Must name a class from an earlier row, because the base is read from the module while the
  // table is being walked.
  const char* base;  // nullptr: the interpreter's Exception
  const char* doc;
};

// Order matters: GraphRecursionError needs GraphError above it, which needs SorvexError. Catching
// GraphError therefore also catches GraphRecursionError, and catching SorvexError catches every
// class listed here.
constexpr ErrorDef kErrors[] = {
    {"SorvexError", nullptr, "Base error for all sorvex failures."},
    {"ConfigError", "SorvexError", "Invalid configuration."},
    {"GraphConfigError", "ConfigError", "Invalid graph structure detected at compile time."},
    {"GraphError", "SorvexError", "Graph execution failed."},
    {"GraphRecursionError", "GraphError", "Graph exceeded max_steps without reaching END."},
    {"PipelineError", "SorvexError", "Generic pipeline execution failure."},
    {"RetrievalError", "SorvexError", "Retrieval stage failure."},
    {"GenerationError", "SorvexError", "LLM generation failure."},
    {"EmbeddingError", "SorvexError", "Embedder failure."},
    {"VectorStoreError", "SorvexError", "Vector store operation failure."},
    {"RerankError", "SorvexError", "Reranker failure."},
    {"ChunkingError", "SorvexError", "Chunker failure."},
    {"PromptError", "SorvexError", "Prompt registry lookup failure."},
    {"RouterError", "SorvexError", "Router failure."},
    {"CheckpointError", "SorvexError", "Checkpointer I/O failure."},
    {"RegistryError", "SorvexError", "Unknown name in a TypedRegistry lookup."},
};

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(shared_errors, m) {
  for (const ErrorDef& e : kErrors) {
    std::string qualified = "sorvex.shared.errors." + std::string(e.name);
    // A borrowed pointer in both cases; for a library base, the module attribute set in an earlier
    // round keeps the class alive.
    PyObject* base = e.base ? m.attr(e.base).ptr() : PyExc_Exception;
    // The part before the last dot becomes the class's __module__, so RouterError reports
    // sorvex.shared.errors as its home.
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), e.doc, base, nullptr);
    if (cls == nullptr) throw py::error_already_set();
    // Takes over the new reference, and makes the class available as a base for later rows.
    m.attr(e.name) = py::reinterpret_steal<py::object>(cls);
  }
}
