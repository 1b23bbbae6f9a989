"""LangSmith prompt-hub routes for the fake server: ``GET /info`` and ``GET /commits/-/{name}/latest``.

    install(server, prompts={"greeting": prompt_manifest("Hello {name}")})

Manifests are LangChain's own serialised prompt objects (made with langchain-core's ``dumpd``), as the hub
stores them. A name without a manifest answers 404 (the client does not retry 4xx). The client is pointed
here with LANGSMITH_ENDPOINT and LANGSMITH_TRACING=false.
"""

from __future__ import annotations

from typing import Any

from fakes.server import FakeServer, Recorded, Reply

INFO = "/info"


def commit_path(name: str) -> str:
    return f"/commits/-/{name}/latest"


def prompt_manifest(template: str) -> dict[str, Any]:
    from langchain_core.load import dumpd
    from langchain_core.prompts import PromptTemplate

    return dumpd(PromptTemplate.from_template(template))


def chat_manifest(*messages: tuple[str, str]) -> dict[str, Any]:
    from langchain_core.load import dumpd
    from langchain_core.prompts import ChatPromptTemplate

    return dumpd(ChatPromptTemplate.from_messages(list(messages)))


def install(server: FakeServer, prompts: dict[str, dict[str, Any]]) -> FakeServer:
    server.route("GET", INFO, lambda request: Reply(200, {"version": "0.0.0-fake", "license_expiration_time": None,
                                                          "batch_ingest_config": {}, "instance_flags": {}}))
    for name, manifest in prompts.items():

        def commit(request: Recorded, manifest: dict[str, Any] = manifest) -> Reply:
            return Reply(200, {"commit_hash": "c0ffee", "manifest": manifest, "examples": []})

        server.route("GET", commit_path(name), commit)
    return server
