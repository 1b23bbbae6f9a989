"""Retrievers over real parts for the wrapping retrievers' contract runs: a ``VectorRetriever`` whose
embedder is ``CohereEmbedder`` (the real client, a loop-bound HTTP pool) against the fake server's
``/v2/embed`` and whose store is an ``InMemoryVectorStore`` holding three chunks."""

import asyncio

from fakes.cohere import EMBED, default_vector, embed_body, error_reply, install
from fakes.server import Reply
from sorvex.domain.entities import Chunk
from sorvex.infrastructure.embedders import CohereEmbedder
from sorvex.infrastructure.retrievers import VectorRetriever
from sorvex.infrastructure.vector_stores import InMemoryVectorStore
from sorvex.shared.result import Ok

from ..contract_kit import route_vendor

TEXTS = ["alpha", "beta gamma", "delta"]


def filled_store():
    store = InMemoryVectorStore()
    chunks = [Chunk(id=f"c{i}", content=text, document_id="doc") for i, text in enumerate(TEXTS)]
    assert isinstance(asyncio.run(store.aadd_chunks(chunks, [default_vector(t) for t in TEXTS])), Ok)
    return store


def vector_retriever(store):
    return VectorRetriever(embedder=CohereEmbedder(), store=store)


def embed_vendor(server, cls, make, failures=1):
    """A Vendor for a retriever whose every search embeds its query through the fake ``/v2/embed``: the held
    request is answered late, ``fail(text)`` makes the next ``failures`` embed requests refuse with ``text``."""
    install(server)
    vendor = route_vendor(server, EMBED, Reply(200, embed_body([[0.0, 0.0, 0.0]])), lambda: install(server),
                          cls=cls, make=make)  # fmt: skip
    vendor.fail = lambda text: server.script("POST", EMBED, *[error_reply(text)] * failures)
    return vendor
