"""Cohere-shaped routes for the fake server: v2 embed and v2 rerank.

    install(server)

``/v2/embed`` answers one vector per text (``default_vector`` unless ``vector`` is given) under
``embeddings.float``. ``/v2/rerank`` scores each document by the number of query words it contains
(``default_scores``) and answers the hits best first, cut to ``top_n`` when the request names one.
Failures are scripted with ``error_reply`` (4xx: the client retries 5xx and 429).
"""

from __future__ import annotations

from typing import Any, Callable

from fakes.server import FakeServer, Recorded, Reply

EMBED = "/v2/embed"
RERANK = "/v2/rerank"


def default_vector(text: str) -> list[float]:
    return [float(len(text)), float(sum(map(ord, text)) % 97), 0.5]


def embed_body(vectors: Any, texts: list[str] | None = None) -> dict[str, Any]:
    """An embed answer whose ``embeddings.float`` is ``vectors`` (any JSON value)."""
    return {
        "response_type": "embeddings_by_type",
        "id": "embed-fake",
        "embeddings": {"float": vectors},
        "texts": texts or [],
        "meta": {"api_version": {"version": "2"}},
    }


def rerank_body(hits: list[tuple[int, float]]) -> dict[str, Any]:
    """A rerank answer listing ``(index, relevance_score)`` hits in the given order."""
    return {
        "id": "rerank-fake",
        "results": [{"index": i, "relevance_score": s} for i, s in hits],
        "meta": {"api_version": {"version": "2"}},
    }


def default_scores(query: str, documents: list[str]) -> list[float]:
    words = set(query.lower().split())
    return [len(words & set(d.lower().split())) / max(len(words), 1) for d in documents]


def error_reply(message: str, status: int = 400) -> Reply:
    return Reply(status, {"message": message})


def install(server: FakeServer, vector: Callable[[str], list[float]] = default_vector) -> FakeServer:
    def embed(request: Recorded) -> Reply:
        texts = request.json.get("texts") or []
        return Reply(200, embed_body([vector(t) for t in texts], texts))

    def rerank(request: Recorded) -> Reply:
        body = request.json
        scores = default_scores(body["query"], body["documents"])
        order = sorted(range(len(scores)), key=lambda i: -scores[i])
        if body.get("top_n") is not None:
            order = order[: body["top_n"]]
        return Reply(200, rerank_body([(i, scores[i]) for i in order]))

    server.route("POST", EMBED, embed)
    server.route("POST", RERANK, rerank)
    return server
