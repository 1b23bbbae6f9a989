"""What every reranker does. A vendor's test module defines the fixture ``reranker`` returning a
``contract_kit.Vendor`` whose ``make()`` gives a reranker that scores the chunks it is given, and subclasses
``RerankerContract``."""

import pytest

from sorvex.domain.entities import Chunk
from sorvex.domain.interfaces.reranker import BaseReranker
from sorvex.shared.result import Ok

from ..contract_kit import (
    check_abandoned_loops_are_collected,
    check_class_shape,
    check_install_message,
    check_used_from_many_loops,
)


def chunks(*names):
    return [Chunk(id=name, content=name, document_id="doc", score=1.0 - i / 10) for i, name in enumerate(names)]


class RerankerContract:
    exported = True  # whether the rerankers package loads and exports it

    def test_class_shape_and_table_line(self, reranker):
        check_class_shape(reranker.cls, BaseReranker, "reranker", exported=self.exported)

    @pytest.mark.asyncio
    @pytest.mark.parametrize("top_n", [0, 2, 10])
    async def test_an_ok_list_of_at_most_top_n_of_the_given_chunks_best_first(self, reranker, top_n):
        given = chunks("a", "b", "c")
        result = await reranker.make().arerank("q", given, top_n)
        assert isinstance(result, Ok) and len(result.value) == min(top_n, 3)
        assert all(any(c.id == g.id for g in given) for c in result.value)
        scores = [c.score for c in result.value]
        assert scores == sorted(scores, reverse=True)

    @pytest.mark.asyncio
    async def test_no_chunks_give_an_empty_ok(self, reranker):
        assert await reranker.make().arerank(query="q", chunks=[], top_n=5) == Ok([])

    def test_install_message_without_the_client_library(self, reranker, run_python):
        check_install_message(run_python, reranker, **reranker.options)

    def test_one_instance_serves_many_event_loops(self, reranker):
        made = reranker.make()
        check_used_from_many_loops(
            lambda: made.arerank("q", chunks("a", "b", "c"), 2),
            lambda result: isinstance(result, Ok) and len(result.value) == 2,
        )

    def test_built_per_request_inside_one_loop_keeps_nothing_per_instance(self, reranker):
        """A reranker built for each of 300 requests inside one long-lived loop: descriptors and the service's
        connections stay flat (``check_built_per_request``)."""
        reranker.built_per_request(lambda made: made.arerank("q", chunks("a", "b"), 1),
                                   lambda result: isinstance(result, Ok) and len(result.value) == 1)

    def test_a_loop_abandoned_with_a_call_pending_goes_as_with_the_client_library(self, reranker):
        """Loops left unclosed by their threads with a call pending at a service that holds it are collected with
        their connections wherever the client library's own are (``check_abandoned_loops_are_collected``)."""
        made = reranker.make()
        check_abandoned_loops_are_collected(lambda: made.arerank("q", chunks("a", "b"), 1), reranker.raw_call,
                                            reranker.hold, reranker.started, reranker.connections)
