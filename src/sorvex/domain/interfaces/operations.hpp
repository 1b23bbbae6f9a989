// The operations of every contract, declared once as constexpr tables: name, parameters and defaults, doc
// text, and the error family of the contract. The contract classes are built from these tables
// (contract.hpp), the adapters bind their methods from them (infrastructure/adapter.hpp), and every caller in
// the library calls an adapter through them (`contracts::call<retriever::aretrieve>(r, query, top_k)`), so
// an operation or keyword misspelt anywhere fails to compile and no parameter list can drift from its contract.
#pragma once

#include <cstddef>
#include <type_traits>

#include "runtime/py.hpp"

namespace sorvex::contracts {

// The error class an adapter's failures are reported as (sorvex.shared.errors).
enum class Family : unsigned char {
  none, generation, embedding, vector_store, rerank, retrieval, prompt, checkpoint, chunking
};

// The family's class, looked up once per process. Family::none gives a null handle.
py::handle family_class(Family family);

struct NoDefault {};
struct NoneDefault {};
inline constexpr NoneDefault none{};

// A parameter after the receiver: required, or with a default of None, an int or a float.
struct Param {
  enum Kind : unsigned char { required, is_none, integer, floating };
  const char* name = nullptr;
  Kind kind = required;
  double number = 0;

  constexpr Param() = default;
  constexpr Param(const char* n) : name(n) {}  // NOLINT: a bare name is a required parameter
  constexpr Param(const char* n, NoneDefault) : name(n), kind(is_none) {}
  constexpr Param(const char* n, int v) : name(n), kind(integer), number(v) {}
  constexpr Param(const char* n, double v) : name(n), kind(floating), number(v) {}

  // The default as a Python object; empty when required.
  py::object default_value() const;
};

struct Flags {
  bool is_async = true;
  bool abstract = true;
  bool var_keyword = false;  // accepts further keyword arguments (**kwargs)
};

// An operation whose table was made into a view (any arity).
struct OpView {
  const char* contract;  // the contract class, such as "BaseRetriever"
  const char* name;
  const Param* params;
  std::size_t count;
  const char* doc;  // nullptr: none
  Family family;
  Flags flags;
};

template <std::size_t N>
struct Operation {
  static constexpr std::size_t arity = N;
  const char* contract;
  const char* name;
  Param params[N];
  const char* doc;
  Family family;
  Flags flags;

  constexpr Operation(const char* contract_name, const char* op_name, const Param (&p)[N], const char* doc_text,
                      Family f, Flags fl = {})
      : contract(contract_name), name(op_name), params{}, doc(doc_text), family(f), flags(fl) {
    for (std::size_t i = 0; i < N; ++i) params[i] = p[i];
  }
  constexpr operator OpView() const { return {contract, name, params, N, doc, family, flags}; }  // NOLINT
};

template <std::size_t N>
Operation(const char*, const char*, const Param (&)[N], const char*, Family, Flags) -> Operation<N>;
template <std::size_t N>
Operation(const char*, const char*, const Param (&)[N], const char*, Family) -> Operation<N>;

// A contract class: where it lives, its doc text, the registry category its adapters register in (nullptr:
// none) and its error family.
struct Contract {
  const char* module;
  const char* name;
  const char* doc;
  const char* registry;  // the AdapterRegistry accessor: "llm", "embedder", ...
  Family family;
  bool structural = false;  // a Protocol: implementations need not derive from it
};

// ---- The tables ----------------------------------------------------------------------------------------------

namespace llm {
inline constexpr Contract contract{"sorvex.domain.interfaces.llm", "BaseLLMProvider",
                                   "Contract for all LLM providers.\n"
                                   "SRP: generate text from a message list. Does NOT manage prompts or memory.\n"
                                   "Pattern: Strategy.",
                                   "llm", Family::generation};
inline constexpr Operation ainvoke{"BaseLLMProvider", "ainvoke", {{"messages"}},
                                   "Generate a completion. Returns Ok(text) or Err(GenerationError).",
                                   Family::generation, {.var_keyword = true}};
inline constexpr Operation astream{"BaseLLMProvider", "astream", {{"messages"}},
                                   "Stream tokens. Yields str chunks until exhausted.", Family::generation,
                                   {.var_keyword = true}};
}  // namespace llm

namespace embedder {
inline constexpr Contract contract{"sorvex.domain.interfaces.embedder", "BaseEmbedder",
                                   "Contract for all embedding providers.\n"
                                   "SRP: converts text to dense vectors. Does NOT store or retrieve.\n"
                                   "Pattern: Strategy.",
                                   "embedder", Family::embedding};
inline constexpr Operation embed_query{"BaseEmbedder", "embed_query", {{"text"}}, "Embed a single query string.",
                                       Family::embedding};
inline constexpr Operation embed_documents{"BaseEmbedder", "embed_documents", {{"texts"}},
                                           "Embed a batch of document strings.", Family::embedding};
}  // namespace embedder

namespace vector_store {
inline constexpr Contract contract{"sorvex.domain.interfaces.vector_store", "VectorStoreAdapter",
                                   "Contract for all vector stores.\n"
                                   "SRP: store and retrieve dense-vector-indexed chunks. Does NOT embed or rerank.\n"
                                   "Pattern: Adapter.",
                                   "vector_store", Family::vector_store};
inline constexpr Operation asimilarity_search{"VectorStoreAdapter", "asimilarity_search",
                                              {{"embedding"}, {"top_k", 20}, {"metadata_filter", none}},
                                              "Return up to top_k chunks closest to the query embedding.",
                                              Family::vector_store};
inline constexpr Operation aadd_chunks{"VectorStoreAdapter", "aadd_chunks", {{"chunks"}, {"embeddings"}},
                                       "Upsert chunks with pre-computed embeddings. Returns stored IDs.",
                                       Family::vector_store};
inline constexpr Operation adelete{"VectorStoreAdapter", "adelete", {{"ids"}}, "Remove chunks by ID.",
                                   Family::vector_store};
}  // namespace vector_store

namespace reranker {
// top_n has no default: every caller says how many chunks it keeps.
inline constexpr Contract contract{"sorvex.domain.interfaces.reranker", "BaseReranker",
                                   "Contract for reranking providers.\n"
                                   "SRP: score and re-order chunks by relevance to a query. Does NOT retrieve.\n"
                                   "Pattern: Strategy.",
                                   "reranker", Family::rerank};
inline constexpr Operation arerank{"BaseReranker", "arerank",
                                   {{"query"}, {"chunks"}, {"top_n"}, {"score_threshold", 0.0}},
                                   "Return up to top_n chunks, filtered by score_threshold, best-first.",
                                   Family::rerank};
}  // namespace reranker

namespace chunker {
inline constexpr Contract contract{"sorvex.domain.interfaces.chunker", "BaseChunker",
                                   "Contract for text chunkers.\n"
                                   "SRP: split a Document into Chunks. Does NOT embed or store.\n"
                                   "Pattern: Strategy.",
                                   "chunker", Family::chunking};
inline constexpr Operation chunk{"BaseChunker", "chunk", {{"document"}}, "Split document into chunks synchronously.",
                                 Family::chunking, {.is_async = false}};
}  // namespace chunker

namespace retriever {
inline constexpr Contract contract{"sorvex.domain.interfaces.retriever", "BaseRetriever",
                                   "Contract for retrievers.\n"
                                   "SRP: retrieve ranked chunks for a query. May embed internally.\n"
                                   "Pattern: Strategy.",
                                   "retriever", Family::retrieval};
inline constexpr Operation aretrieve{"BaseRetriever", "aretrieve",
                                     {{"query"}, {"top_k", 20}, {"metadata_filter", none}},
                                     "Return up to top_k chunks relevant to query.", Family::retrieval};
}  // namespace retriever

namespace prompt_registry {
// Registries need no common base: any object with get and register is accepted.
inline constexpr Contract contract{"sorvex.domain.interfaces.prompt_registry", "BasePromptRegistry",
                                   "Contract for prompt registries.\n"
                                   "SRP: resolve a name to a PromptTemplate. Source is implementation detail.\n"
                                   "Pattern: Strategy (switchable: in-memory, file, LangSmith).",
                                   nullptr, Family::prompt, true};
inline constexpr Operation get{"BasePromptRegistry", "get", {{"name"}}, nullptr, Family::prompt,
                               {.is_async = false, .abstract = false}};
inline constexpr Operation register_{"BasePromptRegistry", "register", {{"template"}}, nullptr, Family::prompt,
                                     {.is_async = false, .abstract = false}};
}  // namespace prompt_registry

namespace graph {
inline constexpr Operation run{"BaseNode", "run", {{"state"}}, nullptr, Family::none};
inline constexpr Operation route{"BaseRouter", "route", {{"state"}}, nullptr, Family::none};
}  // namespace graph

namespace checkpointer {
// Checkpoint stores fulfil this by having the three operations; they need not derive from it.
inline constexpr Contract contract{"sorvex.domain.interfaces.graph", "BaseCheckpointer",
                                   "Persistence contract for resumable graph runs.\n"
                                   "SRP: put/get/delete serialised state for a thread. I/O is the only concern.\n"
                                   "Pattern: Strategy (in-memory, SQLite, Redis).",
                                   nullptr, Family::checkpoint, true};
inline constexpr Operation aput{"BaseCheckpointer", "aput", {{"thread_id"}, {"state"}}, nullptr, Family::checkpoint,
                                {.abstract = false}};
inline constexpr Operation aget{"BaseCheckpointer", "aget", {{"thread_id"}}, nullptr, Family::checkpoint,
                                {.abstract = false}};
inline constexpr Operation adelete{"BaseCheckpointer", "adelete", {{"thread_id"}}, nullptr, Family::checkpoint,
                                   {.abstract = false}};
}  // namespace checkpointer

namespace merger {
// How the parallel stage's outcomes become one answer (sorvex.application.stages.aggregator).
inline constexpr Contract contract{"sorvex.application.stages.aggregator", "BaseMerger",
                                   "How parallel outcomes become one answer.\n"
                                   "SRP: list of AgentResponse | error \u2192 text. Pattern: Strategy.",
                                   nullptr, Family::none, true};
inline constexpr Operation merge{"BaseMerger", "merge", {{"results"}}, "Return one answer text made from the outcomes.", Family::none,
                                 {.is_async = false, .abstract = false}};
}  // namespace merger

// ---- Calling an operation ------------------------------------------------------------------------------------

namespace detail {

py::object intern_names(const Param* params, std::size_t from, std::size_t to);

template <const auto& Op>
using op_type = std::remove_cvref_t<decltype(Op)>;

}  // namespace detail

// The operation's name as an interned str, made once per process.
template <const auto& Op>
py::handle name() {
  static PyObject* interned = PyUnicode_InternFromString(Op.name);
  return interned;
}

// The keyword names of the operation's parameters [From, To), as a vectorcall kwnames tuple made once per
// process; an empty handle when the range is empty.
template <const auto& Op, std::size_t From, std::size_t To>
py::handle kwnames() {
  static_assert(From <= To && To <= detail::op_type<Op>::arity, "more arguments than the operation has");
  if constexpr (From == To) {
    return py::handle();
  } else {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return detail::intern_names(Op.params, From, To); }).get_stored();
  }
}

// receiver.<op>(a0, ..., ak): the first `Positional` arguments by position, the rest by the contract's
// parameter names in the contract's order. One vectorcall, no bound method or keyword dict.
template <const auto& Op, std::size_t Positional = 0, class... A>
py::object call(py::handle receiver, const A&... args) {
  static_assert(sizeof...(A) <= detail::op_type<Op>::arity, "more arguments than the operation has");
  static_assert(Positional <= sizeof...(A), "more positional arguments than arguments");
  return rt::call_method(receiver, name<Op>(), {py::handle(args)...}, kwnames<Op, Positional, sizeof...(A)>());
}

// receiver.<op>(a0, ..., ak), every argument by position.
template <const auto& Op, class... A>
py::object call_positional(py::handle receiver, const A&... args) {
  return call<Op, sizeof...(A)>(receiver, args...);
}

}  // namespace sorvex::contracts
