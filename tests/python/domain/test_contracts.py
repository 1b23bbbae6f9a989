"""The ten contracts: documentation, operations and their parameters, abstractness, the do-nothing bodies,
the run-time tested Protocols and the generic graph contracts."""

import abc
import asyncio
import inspect
import types
import typing

import pytest

from sorvex.domain.interfaces import graph
from sorvex.domain.interfaces.chunker import BaseChunker
from sorvex.domain.interfaces.embedder import BaseEmbedder
from sorvex.domain.interfaces.graph import BaseCheckpointer, BaseNode, BaseRouter
from sorvex.domain.interfaces.llm import BaseLLMProvider
from sorvex.domain.interfaces.prompt_registry import BasePromptRegistry
from sorvex.domain.interfaces.reranker import BaseReranker
from sorvex.domain.interfaces.retriever import BaseRetriever
from sorvex.domain.interfaces.vector_store import VectorStoreAdapter

# contract: (module, documentation lines, operations in declaration order as (name, signature, doc))
CONTRACTS = {
    BaseLLMProvider: (
        "llm",
        ["Contract for all LLM providers.",
         "SRP: generate text from a message list. Does NOT manage prompts or memory.",
         "Pattern: Strategy."],
        [("ainvoke", "(self, messages, **kwargs)", "Generate a completion. Returns Ok(text) or Err(GenerationError)."),
         ("astream", "(self, messages, **kwargs)", "Stream tokens. Yields str chunks until exhausted.")],
    ),
    BaseEmbedder: (
        "embedder",
        ["Contract for all embedding providers.",
         "SRP: converts text to dense vectors. Does NOT store or retrieve.",
         "Pattern: Strategy."],
        [("embed_query", "(self, text)", "Embed a single query string."),
         ("embed_documents", "(self, texts)", "Embed a batch of document strings.")],
    ),
    VectorStoreAdapter: (
        "vector_store",
        ["Contract for all vector stores.",
         "SRP: store and retrieve dense-vector-indexed chunks. Does NOT embed or rerank.",
         "Pattern: Adapter."],
        [("asimilarity_search", "(self, embedding, top_k=20, metadata_filter=None)",
          "Return up to top_k chunks closest to the query embedding."),
         ("aadd_chunks", "(self, chunks, embeddings)",
          "Upsert chunks with pre-computed embeddings. Returns stored IDs."),
         ("adelete", "(self, ids)", "Remove chunks by ID.")],
    ),
    BaseReranker: (
        "reranker",
        ["Contract for reranking providers.",
         "SRP: score and re-order chunks by relevance to a query. Does NOT retrieve.",
         "Pattern: Strategy."],
        [("arerank", "(self, query, chunks, top_n, score_threshold=0.0)",
          "Return up to top_n chunks, filtered by score_threshold, best-first.")],
    ),
    BaseChunker: (
        "chunker",
        ["Contract for text chunkers.",
         "SRP: split a Document into Chunks. Does NOT embed or store.",
         "Pattern: Strategy."],
        [("chunk", "(self, document)", "Split document into chunks synchronously.")],
    ),
    BaseRetriever: (
        "retriever",
        ["Contract for retrievers.",
         "SRP: retrieve ranked chunks for a query. May embed internally.",
         "Pattern: Strategy."],
        [("aretrieve", "(self, query, top_k=20, metadata_filter=None)",
          "Return up to top_k chunks relevant to query.")],
    ),
    BasePromptRegistry: (
        "prompt_registry",
        ["Contract for prompt registries.",
         "SRP: resolve a name to a PromptTemplate. Source is implementation detail.",
         "Pattern: Strategy (switchable: in-memory, file, LangSmith)."],
        [("get", "(self, name)", None), ("register", "(self, template)", None)],
    ),
    BaseNode: (
        "graph",
        ["One transform step in a state graph.",
         "SRP: transform state \u2192 state. Does NOT traverse, route, or own infra.",
         "Pattern: Strategy."],
        [("run", "(self, state)", None)],
    ),
    BaseRouter: (
        "graph",
        ["Returns a routing key from the current state.",
         "SRP: map state to a string key. Does NOT traverse or execute nodes.",
         "Pattern: Strategy."],
        [("route", "(self, state)", None)],
    ),
    BaseCheckpointer: (
        "graph",
        ["Persistence contract for resumable graph runs.",
         "SRP: put/get/delete serialised state for a thread. I/O is the only concern.",
         "Pattern: Strategy (in-memory, SQLite, Redis)."],
        [("aput", "(self, thread_id, state)", None), ("aget", "(self, thread_id)", None),
         ("adelete", "(self, thread_id)", None)],
    ),
}
ABSTRACT = [c for c in CONTRACTS if c not in (BasePromptRegistry, BaseCheckpointer)]
PROTOCOLS = [BasePromptRegistry, BaseCheckpointer]
SYNC_OPERATIONS = {"chunk", "get", "register"}
ids = lambda cls: cls.__name__  # noqa: E731


def operations(contract):
    return [name for name, _, _ in CONTRACTS[contract][2]]


def required_count(function):
    """How many parameters after the receiver have no default."""
    params = list(inspect.signature(function).parameters.values())[1:]
    return sum(p.default is p.empty and p.kind is p.POSITIONAL_OR_KEYWORD for p in params)


def implementation(contract, leave_out=None):
    """A subclass that defines every operation of `contract` except `leave_out`."""

    async def answer(self, *args, **kwargs):
        return "answer"

    return type("Impl", (contract,), {name: answer for name in operations(contract) if name != leave_out})


@pytest.mark.parametrize("contract", CONTRACTS, ids=ids)
def test_documentation_module_and_operations(contract):
    module, lines, ops = CONTRACTS[contract]
    assert contract.__module__ == f"sorvex.domain.interfaces.{module}"
    assert inspect.getdoc(contract) == "\n".join(lines)
    public = [name for name, value in vars(contract).items() if not name.startswith("_") and callable(value)]
    assert public == operations(contract)
    for name, signature, doc in ops:
        function = getattr(contract, name)
        assert str(inspect.signature(function)) == signature
        assert function.__doc__ == doc
        assert function.__qualname__ == f"{contract.__name__}.{name}"


@pytest.mark.parametrize("contract", CONTRACTS, ids=ids)
def test_bases(contract):
    if contract in PROTOCOLS:
        assert contract.__bases__ == (typing.Protocol,)
    elif contract in (BaseNode, BaseRouter):
        assert contract.__bases__ == (abc.ABC, typing.Generic)
    else:
        assert contract.__bases__ == (abc.ABC,)


@pytest.mark.parametrize("contract", CONTRACTS, ids=ids)
def test_contracts_themselves_cannot_be_constructed(contract):
    with pytest.raises(TypeError):
        contract()


@pytest.mark.parametrize(
    "contract, missing",
    [(c, name) for c in ABSTRACT for name in operations(c)],
    ids=lambda v: getattr(v, "__name__", v),
)
def test_a_subclass_missing_one_operation_cannot_be_constructed(contract, missing):
    assert getattr(contract, missing).__isabstractmethod__
    with pytest.raises(TypeError, match=missing):
        implementation(contract, leave_out=missing)()


@pytest.mark.parametrize("contract", ABSTRACT, ids=ids)
def test_a_subclass_with_every_operation_constructs_without_arguments(contract):
    assert isinstance(implementation(contract)(), contract)


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "contract, name",
    [(c, n) for c in CONTRACTS for n in operations(c) if n not in SYNC_OPERATIONS],
    ids=lambda v: getattr(v, "__name__", v),
)
async def test_awaiting_an_asynchronous_base_operation_gives_none(contract, name):
    instance = implementation(contract)()
    state = ["unchanged"]
    operation = getattr(contract, name)
    call = operation(instance, *[state] * required_count(operation))
    assert asyncio.iscoroutine(call)
    assert await call is None
    assert state == ["unchanged"]


@pytest.mark.parametrize(
    "contract, name", [(BaseChunker, "chunk"), (BasePromptRegistry, "get"), (BasePromptRegistry, "register")]
)
def test_synchronous_base_operations_return_none_at_once(contract, name):
    assert getattr(contract, name)(object(), "<argument>") is None


@pytest.mark.asyncio
async def test_an_implementation_calling_its_base_gets_none_and_the_state_is_unchanged():
    class Node(BaseNode):
        async def run(self, state):
            return await super().run(state), state

    class Retriever(BaseRetriever):
        async def aretrieve(self, query, top_k=20, metadata_filter=None):
            return await super().aretrieve(query, top_k=top_k, metadata_filter=metadata_filter)

    state = {"answer": None}
    assert await Node().run(state) == (None, {"answer": None})
    assert await Retriever().aretrieve("q") is None


@pytest.mark.asyncio
async def test_base_operations_bind_their_parameters_like_any_implementation():
    reranker = implementation(BaseReranker)()
    with pytest.raises(TypeError, match="'top_n'"):
        BaseReranker.arerank(reranker, query="q", chunks=[])
    assert await BaseReranker.arerank(reranker, query="q", chunks=[], top_n=3) is None
    assert await BaseLLMProvider.ainvoke(implementation(BaseLLMProvider)(), [], temperature=0.2) is None
    with pytest.raises(TypeError, match="'temperature'"):
        BaseRetriever.aretrieve(implementation(BaseRetriever)(), "q", temperature=0.2)


# ---- structural contracts ---------------------------------------------------------------------------------


def shaped(names, asynchronous=True):
    """An object of a class with no base that has exactly the operations `names`."""

    async def async_op(self, *args):
        return None

    def sync_op(self, *args):
        return "plain text"

    return type("Shaped", (), {name: async_op if asynchronous else sync_op for name in names})()


@pytest.mark.parametrize(
    "protocol, names, asynchronous, passes",
    [
        (BaseCheckpointer, ["aput", "aget", "adelete"], True, True),
        (BaseCheckpointer, ["aput", "aget", "adelete"], False, True),
        (BaseCheckpointer, ["aput", "aget"], True, False),
        (BaseCheckpointer, [], True, False),
        (BasePromptRegistry, ["get", "register"], False, True),
        (BasePromptRegistry, ["get", "register"], True, True),
        (BasePromptRegistry, ["get"], False, False),
        (BasePromptRegistry, ["aput", "aget", "adelete"], True, False),
    ],
)
def test_the_run_time_test_checks_only_that_the_operations_are_there(protocol, names, asynchronous, passes):
    assert isinstance(shaped(names, asynchronous), protocol) is passes


@pytest.mark.asyncio
async def test_a_checkpointer_subclass_inherits_operations_that_do_nothing():
    class ReadOnly(BaseCheckpointer):
        async def aget(self, thread_id):
            return "stored"

    store = ReadOnly()
    assert await store.aput("t1", {"state": 1}) is None
    assert await store.adelete("t1") is None
    assert await store.aget("t1") == "stored"


def test_a_prompt_registry_subclass_inherits_operations_that_give_nothing():
    class Empty(BasePromptRegistry):
        pass

    registry = Empty()
    assert registry.get("name") is None and registry.register(object()) is None
    assert isinstance(registry, BasePromptRegistry)


# ---- generics --------------------------------------------------------------------------------------------


class State:
    pass


def test_the_state_type_variable_is_plain_and_belongs_to_the_graph_module():
    S = graph.S
    assert isinstance(S, typing.TypeVar) and S.__name__ == "S"
    assert S.__bound__ is None and S.__constraints__ == ()
    assert not S.__covariant__ and not S.__contravariant__
    assert S.__module__ == "sorvex.domain.interfaces.graph"
    assert BaseNode.__parameters__ == (S,) and BaseRouter.__parameters__ == (S,)


@pytest.mark.asyncio
@pytest.mark.parametrize("contract, name", [(BaseNode, "run"), (BaseRouter, "route")])
async def test_graph_contracts_are_parametrised_by_the_state_type(contract, name):
    alias = contract[State]
    assert typing.get_origin(alias) is contract and typing.get_args(alias) == (State,)

    async def step(self, state):
        return state

    concrete = types.new_class("Concrete", (alias,), exec_body=lambda ns: ns.update({name: step}))
    assert concrete.__orig_bases__ == (alias,) and isinstance(concrete(), contract)
    state = State()
    assert await getattr(concrete(), name)(state) is state


@pytest.mark.parametrize("contract", [BaseCheckpointer, BaseRetriever, BaseLLMProvider], ids=ids)
def test_the_other_contracts_are_not_generic(contract):
    with pytest.raises(TypeError):
        contract[State]
