"""OpenAI-shaped routes for the fake server: chat completions (JSON, or server-sent events when the request asks
for a stream) and embeddings.

    install(server, answer="Hi.", pieces=["Hi", "."])

``answer``: the assistant's content of a plain completion (None sends a message without content).
``pieces``: the stream's chunks, in order; a text is a delta with that content, None a delta without content,
and a dict is sent as the whole chunk (``NO_CHOICES`` is a chunk with an empty ``choices`` list). The stream ends
with ``data: [DONE]``.
``vector``: text -> embedding, for the embeddings route (default: a small vector derived from the text).
``delay``: seconds the chat route waits before answering.
The chat route answers under any path that ends in ``/chat/completions`` (vendor prefixes, Azure deployments).
``one_write``: send the whole stream in one write (the client still parses every event; the server's own work
stays small, for benchmarks).
"""

from __future__ import annotations

import base64
import struct
from typing import Any, Callable, Iterable

from fakes.server import FakeServer, Recorded, Reply, Stream, sse

CHAT = "/v1/chat/completions"
EMBEDDINGS = "/v1/embeddings"

NO_CHOICES: dict[str, Any] = {
    "id": "chatcmpl-fake",
    "object": "chat.completion.chunk",
    "created": 0,
    "model": "fake",
    "choices": [],
}


def completion(content: str | None, model: str = "fake") -> dict[str, Any]:
    """A chat.completion body with one choice holding ``content``."""
    return {
        "id": "chatcmpl-fake",
        "object": "chat.completion",
        "created": 0,
        "model": model,
        "choices": [
            {"index": 0, "message": {"role": "assistant", "content": content}, "finish_reason": "stop", "logprobs": None}
        ],
        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
    }


def chunk(content: str | None, model: str = "fake") -> dict[str, Any]:
    """A chat.completion.chunk whose one choice's delta carries ``content`` (no content member when None)."""
    delta = {"role": "assistant"} if content is None else {"content": content}
    return {
        "id": "chatcmpl-fake",
        "object": "chat.completion.chunk",
        "created": 0,
        "model": model,
        "choices": [{"index": 0, "delta": delta, "finish_reason": None, "logprobs": None}],
    }


def stream_pieces(pieces: Iterable[str | None | dict[str, Any]]) -> list[bytes]:
    """The server-sent events of a chat stream, ``data: [DONE]`` last."""
    events = [(None, p if isinstance(p, dict) else chunk(p)) for p in pieces]
    return sse(*events, (None, "[DONE]"))


def embeddings_body(vectors: list[list[float]], model: str = "fake", encoding: str = "float") -> dict[str, Any]:
    """An embeddings answer; with ``encoding="base64"`` each vector is sent as little-endian float32 bytes in
    base64, as the service does when the request asks for that format (the client library asks by default)."""

    def encode(v: list[float]) -> Any:
        return base64.b64encode(struct.pack(f"<{len(v)}f", *v)).decode() if encoding == "base64" else v

    return {
        "object": "list",
        "data": [{"object": "embedding", "index": i, "embedding": encode(v)} for i, v in enumerate(vectors)],
        "model": model,
        "usage": {"prompt_tokens": 1, "total_tokens": 1},
    }


def default_vector(text: str) -> list[float]:
    """Values that float32 holds exactly, so base64 answers decode to the same numbers."""
    return [float(len(text)), float(sum(map(ord, text)) % 97), 0.5]


def error_reply(message: str, status: int = 400) -> Reply:
    """An OpenAI-style error answer (4xx: the client does not retry it)."""
    return Reply(status, {"error": {"message": message, "type": "invalid_request_error", "param": None, "code": None}})


def install(
    server: FakeServer,
    answer: str | None = "Hello from the fake.",
    pieces: Iterable[str | None | dict[str, Any]] = ("Hello", " from", " the fake."),
    vector: Callable[[str], list[float]] = default_vector,
    delay: float = 0.0,
    one_write: bool = False,
) -> FakeServer:
    pieces = list(pieces)
    streamed = stream_pieces(pieces)
    if one_write:
        streamed = [b"".join(streamed)]

    def chat(request: Recorded) -> Reply | Stream:
        body = request.json or {}
        model = body.get("model", "fake")
        if body.get("stream") is True:
            return Stream(list(streamed), delay=delay)
        return Reply(200, completion(answer, model), delay=delay)

    def embeddings(request: Recorded) -> Reply:
        body = request.json or {}
        texts = body.get("input", [])
        if isinstance(texts, str):
            texts = [texts]
        encoding = body.get("encoding_format", "float")
        return Reply(200, embeddings_body([vector(t) for t in texts], body.get("model", "fake"), encoding))

    server.route("POST", CHAT, chat)
    # Vendors that speak the protocol under other paths (/openai/v1, /inference/v1, no prefix, Azure's
    # /openai/deployments/{deployment}) get the same answers.
    server.route_pattern("POST", r"(/.*)?/chat/completions", chat)
    server.route("POST", EMBEDDINGS, embeddings)
    return server
