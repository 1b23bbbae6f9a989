"""Bedrock-runtime-shaped routes for the fake server: model invocation, ``POST /model/{modelId}/invoke``, answered
with a Claude Messages reply as the JSON body.

    install(server, answer="Hi.")

``answer``: the text of the reply's one content block (None sends an empty ``content`` list).
The client sends a model id's ``:`` as ``%3A``: ``Recorded.path`` holds it decoded, ``Recorded.raw_path`` as sent.
Point aioboto3 at the server with ``AWS_ENDPOINT_URL_BEDROCK_RUNTIME`` (see ``environment``).
"""

from __future__ import annotations

import re

from fakes.anthropic import message
from fakes.server import FakeServer, Recorded, Reply

INVOKE = re.compile(r"/model/(?P<model>[^/]+)/invoke")


def invoke_path(model_id: str) -> str:
    """The decoded path of an invocation of ``model_id`` (for ``FakeServer.script`` and ``received``)."""
    return f"/model/{model_id}/invoke"


# Claude on Bedrock answers an invocation with the Messages API's own body.
reply = message


def error_reply(message: str, status: int = 400) -> Reply:
    """A Bedrock-style validation error (4xx: the client does not retry it)."""
    return Reply(status, {"message": message}, headers={"x-amzn-ErrorType": "ValidationException"})


def environment(server: FakeServer) -> dict[str, str]:
    """Settings that send aioboto3's Bedrock runtime to the fake with dummy credentials and stop it looking for
    credentials or configuration anywhere else (the metadata service lives on a link-local address)."""
    return {
        "AWS_ENDPOINT_URL_BEDROCK_RUNTIME": server.url,
        "AWS_ACCESS_KEY_ID": "AKIDFAKE",
        "AWS_SECRET_ACCESS_KEY": "fake-secret",
        "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_CONFIG_FILE": "",
        "AWS_SHARED_CREDENTIALS_FILE": "",
    }


def install(server: FakeServer, answer: str | None = "Hello from Bedrock.") -> FakeServer:
    def invoke(request: Recorded) -> Reply:
        model = INVOKE.fullmatch(request.path)["model"]
        return Reply(200, reply(answer, model))

    server.route_pattern("POST", INVOKE.pattern, invoke)
    return server
