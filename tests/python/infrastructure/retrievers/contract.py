"""What every retriever does. A vendor's test module defines the fixture ``retriever`` returning a
``contract_kit.Vendor`` whose ``make()`` gives a retriever that finds at least one chunk for the query
"alpha", and subclasses ``RetrieverContract``."""

import pytest

from sorvex.domain.entities import Chunk
from sorvex.domain.interfaces.retriever import BaseRetriever
from sorvex.shared.errors import RetrievalError
from sorvex.shared.result import Err, Ok

from ..contract_kit import (
    check_abandoned_loops_are_collected,
    check_cancellation,
    check_class_shape,
    check_install_message,
    check_used_from_many_loops,
)


def found_chunks(result):
    return isinstance(result, Ok) and result.value and all(isinstance(c, Chunk) for c in result.value)


class RetrieverContract:
    exported = True  # whether the retrievers package loads and exports it

    def test_class_shape_and_table_line(self, retriever):
        check_class_shape(retriever.cls, BaseRetriever, "retriever", exported=self.exported)

    @pytest.mark.asyncio
    async def test_an_ok_list_of_chunks(self, retriever):
        made = retriever.make()
        assert found_chunks(await made.aretrieve("alpha"))
        assert found_chunks(await made.aretrieve(query="alpha", top_k=1, metadata_filter=None))

    @pytest.mark.asyncio
    async def test_a_failure_is_a_retrieval_error_and_the_retriever_stays_usable(self, retriever):
        if retriever.fail is None:
            pytest.skip("nothing to fail")
        made = retriever.make()
        retriever.fail("refused by the service")
        result = await made.aretrieve("alpha")
        assert isinstance(result, Err) and type(result.error) is RetrievalError
        assert "refused by the service" in str(result.error)
        assert found_chunks(await made.aretrieve("alpha"))

    @pytest.mark.asyncio
    async def test_cancellation_passes_through(self, retriever):
        made = retriever.make()
        await check_cancellation(retriever, lambda: made.aretrieve("alpha"))

    def test_install_message_without_the_client_library(self, retriever, run_python):
        check_install_message(run_python, retriever, **retriever.options)

    def test_one_instance_serves_many_event_loops(self, retriever):
        made = retriever.make()
        check_used_from_many_loops(lambda: made.aretrieve("alpha", top_k=2), found_chunks)

    def test_built_per_request_inside_one_loop_keeps_nothing_per_instance(self, retriever):
        """A retriever built for each of 300 requests inside one long-lived loop: descriptors and the service's
        connections stay flat (``check_built_per_request``)."""
        retriever.built_per_request(lambda made: made.aretrieve("alpha", top_k=2), found_chunks)

    def test_a_loop_abandoned_with_a_call_pending_goes_as_with_the_client_library(self, retriever):
        """Loops left unclosed by their threads with a call pending at a service that holds it are collected with
        their connections wherever the client library's own are (``check_abandoned_loops_are_collected``)."""
        made = retriever.make()
        check_abandoned_loops_are_collected(lambda: made.aretrieve("alpha"), retriever.raw_call, retriever.hold,
                                            retriever.started, retriever.connections)
