"""What every vector store does. A vendor's test module defines the fixture ``vector_store`` returning a
``contract_kit.Vendor`` whose ``make()`` gives a new, empty store, and subclasses ``VectorStoreContract``.
A store that keeps a credential also runs the kit's ``check_credential_stays_private`` on a store made with one."""

import asyncio
import itertools
import uuid

import pytest

from sorvex.domain.entities import Chunk
from sorvex.domain.interfaces.vector_store import VectorStoreAdapter
from sorvex.shared.errors import VectorStoreError
from sorvex.shared.result import Err, Ok

from ..contract_kit import (
    check_calls_at_once_in_a_fresh_loop,
    check_install_message,
    check_operations,
    check_table_line,
    check_used_from_many_loops,
)


def new_id():
    return str(uuid.uuid4())


async def found_ids(store):
    result = await store.asimilarity_search([1.0, 0.0, 0.0], top_k=100)
    assert isinstance(result, Ok), result
    return [chunk.id for chunk in result.value]


async def only_later_adds_are_found(store):
    """After a refused or empty add, the store holds just what is added next."""
    one = new_id()
    assert await store.aadd_chunks([Chunk(one, "one", "doc")], [[1.0, 0.0, 0.0]]) == Ok([one])
    assert await found_ids(store) == [one]


CALL_BOUND = 30  # seconds: a call that takes longer hangs, and fails the case instead of the whole run


async def one_round(store, tag):
    """Adds a chunk of its own, finds it and deletes it; every call bounded and Ok."""
    mine = new_id()
    added = await asyncio.wait_for(store.aadd_chunks([Chunk(mine, tag, "doc")], [[0.0, 0.0, 1.0]]), CALL_BOUND)
    assert added == Ok([mine]), added
    found = await asyncio.wait_for(store.asimilarity_search([0.0, 0.0, 1.0], top_k=100), CALL_BOUND)
    assert isinstance(found, Ok) and mine in [chunk.id for chunk in found.value], found
    assert await asyncio.wait_for(store.adelete([mine]), CALL_BOUND) == Ok(None)


def check_many_event_loops(store, connections=None):
    """One store serves every event loop that uses it: three asyncio.run calls in a row, then at once several
    threads that each run asyncio.run a few times and several threads that each keep one loop for all their
    rounds, then at loops' ends and in loops never closed (``check_used_from_many_loops``; ``connections`` counts
    the engine's open connections where it is a real server). Every round is Ok and none hangs."""
    tags = itertools.count()

    async def round_trip():
        await one_round(store, f"round {next(tags)}")
        return True

    check_used_from_many_loops(round_trip, lambda done: done is True, runs=3, timeout=3 * CALL_BOUND,
                               connections=connections)


class VectorStoreContract:
    def test_class_shape_and_table_line(self, vector_store):
        assert issubclass(vector_store.cls, VectorStoreAdapter)
        check_operations(vector_store.cls, VectorStoreAdapter)
        check_table_line(vector_store.cls, "vector_store")

    @pytest.mark.asyncio
    async def test_add_search_delete(self, vector_store):
        store = vector_store.make()
        a, b, c = new_id(), new_id(), new_id()
        chunks = [Chunk(a, "alpha", "doc-1", metadata={"lang": "en"}), Chunk(b, "beta", "doc-2"),
                  Chunk(c, "gamma", "doc-1")]
        assert await store.aadd_chunks(chunks, [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.6, 0.8, 0.0]]) == Ok([a, b, c])
        found = await store.asimilarity_search(embedding=[1.0, 0.0, 0.0], top_k=2)
        assert isinstance(found, Ok) and [chunk.id for chunk in found.value] == [a, c]
        first = found.value[0]
        assert (first.content, first.document_id, first.metadata) == ("alpha", "doc-1", {"lang": "en"})
        assert first.score == pytest.approx(1.0) and found.value[1].score == pytest.approx(0.6)
        assert await store.adelete([a, c]) == Ok(None)
        assert await found_ids(store) == [b]

    @pytest.mark.asyncio
    @pytest.mark.parametrize("chunk_count, embedding_count", [(2, 1), (1, 2), (0, 1)])
    async def test_mismatched_counts_are_a_vector_store_error_and_store_nothing(self, vector_store, chunk_count,
                                                                              embedding_count):
        store = vector_store.make()
        chunks = [Chunk(new_id(), f"t{i}", "doc") for i in range(chunk_count)]
        result = await store.aadd_chunks(chunks, [[1.0, 0.0, float(i)] for i in range(embedding_count)])
        assert isinstance(result, Err) and type(result.error) is VectorStoreError
        assert str(result.error) == f"Got {embedding_count} embeddings for {chunk_count} chunks."
        await only_later_adds_are_found(store)

    @pytest.mark.asyncio
    async def test_an_empty_add_is_ok_and_nothing(self, vector_store):
        store = vector_store.make()
        assert await store.aadd_chunks([], []) == Ok([])
        await only_later_adds_are_found(store)

    @pytest.mark.asyncio
    @pytest.mark.parametrize("ids", ["a1", ""])
    async def test_a_delete_refuses_a_str_for_the_ids(self, vector_store, ids):
        store = vector_store.make()
        kept = [new_id(), new_id()]
        assert await store.aadd_chunks([Chunk(x, "t", "doc") for x in kept], [[1.0, 0.0, 0.0]] * 2) == Ok(kept)
        with pytest.raises(TypeError, match="not a str"):
            await store.adelete(ids)
        assert sorted(await found_ids(store)) == sorted(kept)

    def test_one_store_serves_many_event_loops(self, vector_store):
        check_many_event_loops(vector_store.make(), vector_store.connections)

    def test_a_fresh_loop_starting_with_many_searches_at_once(self, vector_store):
        """Searches that start together in a fresh loop, against a server admitting fewer connections than
        there are searches, all find what is there (``check_calls_at_once_in_a_fresh_loop``)."""
        if vector_store.crowded is None:
            pytest.skip("no server admitting few connections")
        store, kept = vector_store.crowded(), new_id()
        assert asyncio.run(store.aadd_chunks([Chunk(kept, "kept", "doc")], [[1.0, 0.0, 0.0]])) == Ok([kept])

        async def search():
            return await store.asimilarity_search([1.0, 0.0, 0.0], top_k=1)

        def finds_it(found):
            return isinstance(found, Ok) and [chunk.id for chunk in found.value] == [kept]

        check_calls_at_once_in_a_fresh_loop(search, finds_it)

    def test_install_message_without_the_client_library(self, vector_store, run_python):
        check_install_message(run_python, vector_store, **vector_store.options)
