"""Anthropic-shaped routes for the fake server: the Messages API, answered with one JSON message, or with the
service's server-sent event sequence when the request body asks for ``"stream": true``.

    install(server, answer="Hi.", pieces=["Hi", "."])

``answer``: the text of the message's one content block (None sends a message with an empty ``content`` list).
``pieces``: the text deltas of the stream, in order (empty texts are sent as they are).
``delay``: seconds the route waits before the answer, or before each event of a stream (for cancellation tests).

The stream is: message_start, content_block_start, one content_block_delta (text_delta) per piece,
content_block_stop, message_delta, message_stop. ``stream_events(pieces)`` builds it for scripted answers; the
first text piece is the third event, so ``Stream(stream_events(p), cut_after=2 + n)`` drops the connection
after ``n`` pieces.
"""

from __future__ import annotations

from typing import Any, Iterable

from fakes.server import FakeServer, Recorded, Reply, Stream, sse

MESSAGES = "/v1/messages"

# Events sent before the first text piece.
EVENTS_BEFORE_TEXT = 2


def message(text: str | None, model: str = "claude-fake") -> dict[str, Any]:
    """A Message body whose content is one text block (or empty when ``text`` is None)."""
    content = [] if text is None else [{"type": "text", "text": text}]
    return {
        "id": "msg_fake",
        "type": "message",
        "role": "assistant",
        "model": model,
        "content": content,
        "stop_reason": "end_turn",
        "stop_sequence": None,
        "usage": {"input_tokens": 3, "output_tokens": 2},
    }


def stream_events(pieces: Iterable[str], model: str = "claude-fake") -> list[bytes]:
    """The server-sent events of a streamed message whose text arrives in ``pieces``."""
    start = message(None, model)
    start["stop_reason"] = None
    events: list[tuple[str, Any]] = [
        ("message_start", {"type": "message_start", "message": start}),
        ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}),
    ]
    for piece in pieces:
        events.append(
            ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": piece}})
        )
    events += [
        ("content_block_stop", {"type": "content_block_stop", "index": 0}),
        (
            "message_delta",
            {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None}, "usage": {"output_tokens": 2}},
        ),
        ("message_stop", {"type": "message_stop"}),
    ]
    return sse(*events)


def error_reply(message: str, status: int = 400, kind: str = "invalid_request_error") -> Reply:
    """An Anthropic-style error answer (4xx: the client does not retry it)."""
    return Reply(status, {"type": "error", "error": {"type": kind, "message": message}})


def install(
    server: FakeServer,
    answer: str | None = "Hello from the fake.",
    pieces: Iterable[str] = ("Hello", " from", " the fake."),
    delay: float = 0.0,
) -> FakeServer:
    pieces = list(pieces)

    def messages(request: Recorded) -> Reply | Stream:
        body = request.json or {}
        model = body.get("model", "claude-fake")
        if body.get("stream") is True:
            return Stream(stream_events(pieces, model), delay=delay)
        return Reply(200, message(answer, model), delay=delay)

    server.route("POST", MESSAGES, messages)
    return server
