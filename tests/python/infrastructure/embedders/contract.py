"""What every embedder does. A vendor's test module defines the fixture ``embedder`` returning a
``contract_kit.Vendor`` and subclasses ``EmbedderContract``."""

import pytest

from sorvex.domain.interfaces.embedder import BaseEmbedder
from sorvex.shared.errors import EmbeddingError
from sorvex.shared.result import Err, Ok

from ..contract_kit import (
    check_abandoned_loops_are_collected,
    check_cancellation,
    check_class_shape,
    check_install_message,
    check_used_from_many_loops,
)


def is_vector(value):
    return isinstance(value, list) and value and all(isinstance(x, float) for x in value)


class EmbedderContract:
    def test_class_shape_table_line_and_key(self, embedder):
        check_class_shape(embedder.cls, BaseEmbedder, "embedder")

    @pytest.mark.asyncio
    async def test_ok_shapes(self, embedder):
        made = embedder.make()
        query = await made.embed_query("hello")
        assert isinstance(query, Ok) and is_vector(query.value)
        documents = await made.embed_documents(["a", "b c"])
        assert isinstance(documents, Ok) and len(documents.value) == 2 and all(map(is_vector, documents.value))

    @pytest.mark.asyncio
    @pytest.mark.parametrize("operation, arg", [("embed_query", "q"), ("embed_documents", ["a", "b"])])
    async def test_a_service_failure_is_an_embedding_error_and_the_embedder_stays_usable(self, embedder, operation,
                                                                                        arg):
        if embedder.fail is None:
            pytest.skip("no service to fail")
        made = embedder.make()
        embedder.fail("refused by the service")
        result = await getattr(made, operation)(arg)
        assert isinstance(result, Err) and type(result.error) is EmbeddingError
        assert "refused by the service" in str(result.error)
        assert isinstance(await made.embed_query("again"), Ok)

    @pytest.mark.asyncio
    @pytest.mark.parametrize("operation, arg", [("embed_query", "q"), ("embed_documents", ["a"])])
    async def test_cancellation_passes_through(self, embedder, operation, arg):
        made = embedder.make()
        await check_cancellation(embedder, lambda: getattr(made, operation)(arg))

    def test_install_message_without_the_client_library(self, embedder, run_python):
        check_install_message(run_python, embedder, **embedder.options)

    def test_one_instance_serves_many_event_loops(self, embedder):
        made = embedder.make()
        check_used_from_many_loops(
            lambda: made.embed_documents(["a", "b c"]),
            lambda result: isinstance(result, Ok) and len(result.value) == 2 and all(map(is_vector, result.value)),
        )

    def test_built_per_request_inside_one_loop_keeps_nothing_per_instance(self, embedder):
        """An embedder built for each of 300 requests inside one long-lived loop: descriptors and the service's
        connections stay flat (``check_built_per_request``)."""
        embedder.built_per_request(lambda made: made.embed_query("a"),
                                   lambda result: isinstance(result, Ok) and is_vector(result.value))

    def test_a_loop_abandoned_with_a_call_pending_goes_as_with_the_client_library(self, embedder):
        """Loops left unclosed by their threads with a call pending at a service that holds it are collected with
        their connections wherever the client library's own are (``check_abandoned_loops_are_collected``)."""
        made = embedder.make()
        check_abandoned_loops_are_collected(lambda: made.embed_query("q"), embedder.raw_call, embedder.hold,
                                            embedder.started, embedder.connections)
