"""The Ollama embeddings route for the fake server: ``POST /api/embeddings`` with ``{"model", "prompt"}``
answers ``{"embedding": [...]}``.

    install(server)                    # at the server's root
    install(server, prefix="/ollama")  # behind a path prefix

Failures are scripted per request with ``Reply`` (a 4xx status, a body that is not JSON, a JSON object
without "embedding").
"""

from __future__ import annotations

from typing import Callable

from fakes.server import FakeServer, Recorded, Reply

EMBEDDINGS = "/api/embeddings"


def default_vector(text: str) -> list[float]:
    return [float(len(text)), float(text.count(" ")), 1.0]


def install(server: FakeServer, prefix: str = "", vector: Callable[[str], list[float]] = default_vector) -> FakeServer:
    def embeddings(request: Recorded) -> Reply:
        return Reply(200, {"embedding": vector(request.json["prompt"])})

    server.route("POST", prefix + EMBEDDINGS, embeddings)
    return server
