"""OpenAICompatibleProvider: model and endpoint precedence, with the real openai client and the fake server."""

import pytest

from fakes.openai import CHAT, install
from sorvex.infrastructure.llm_providers.openai_compatible import OpenAICompatibleProvider
from sorvex.infrastructure.llm_providers.openai_provider import OpenAIProvider
from sorvex.shared.result import Ok

MESSAGES = [{"role": "user", "content": "Hi?"}]
UNREACHABLE = "http://127.0.0.1:9/v1"  # nothing listens on the discard port


@pytest.fixture(autouse=True)
def env(fake_server, monkeypatch):
    """The client's own defaults point at the fake server, so "no endpoint given" can be observed."""
    for name in ("OPENAI_ORG_ID", "OPENAI_PROJECT_ID"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-from-env")
    monkeypatch.setenv("OPENAI_BASE_URL", fake_server.url + "/v1")
    install(fake_server, answer="ok")


def sent(server):
    (request,) = server.received("POST", CHAT)
    return request


@pytest.mark.asyncio
async def test_base_without_arguments_sends_an_empty_model_to_the_clients_default(fake_server):
    provider = OpenAICompatibleProvider()
    assert isinstance(provider, OpenAIProvider)
    assert await provider.ainvoke(MESSAGES) == Ok("ok")
    request = sent(fake_server)
    assert request.json["model"] == ""
    assert request.headers["authorization"] == "Bearer sk-from-env"  # empty key: none to the client


@pytest.mark.asyncio
async def test_preset_default_model_with_the_clients_default_endpoint(fake_server):
    class Vendor(OpenAICompatibleProvider):
        DEFAULT_MODEL = "vendor-small"

    await Vendor().ainvoke(MESSAGES)
    assert sent(fake_server).json["model"] == "vendor-small"


@pytest.mark.asyncio
async def test_preset_base_url_is_used_when_none_is_given(fake_server, monkeypatch):
    monkeypatch.setenv("OPENAI_BASE_URL", UNREACHABLE)

    class Vendor(OpenAICompatibleProvider):
        DEFAULT_MODEL = "vendor-small"
        BASE_URL = fake_server.url + "/v1"

    await Vendor(api_key="sk-vendor").ainvoke(MESSAGES)
    request = sent(fake_server)
    assert request.json["model"] == "vendor-small"
    assert request.headers["authorization"] == "Bearer sk-vendor"


@pytest.mark.asyncio
@pytest.mark.parametrize("by_position", [False, True])
async def test_arguments_win_over_class_constants(fake_server, by_position):
    class Vendor(OpenAICompatibleProvider):
        DEFAULT_MODEL = "vendor-small"
        BASE_URL = UNREACHABLE

    args = ("chosen", "sk-given", fake_server.url + "/v1")
    provider = Vendor(*args) if by_position else Vendor(model=args[0], api_key=args[1], base_url=args[2])
    assert await provider.ainvoke(MESSAGES) == Ok("ok")
    request = sent(fake_server)
    assert request.json["model"] == "chosen"
    assert request.headers["authorization"] == "Bearer sk-given"


@pytest.mark.asyncio
async def test_further_keywords_organization_to_client_options_to_requests(fake_server):
    provider = OpenAICompatibleProvider("m", "", fake_server.url + "/v1", organization="org-3", temperature=0.3)
    await provider.ainvoke(MESSAGES)
    request = sent(fake_server)
    assert request.headers["openai-organization"] == "org-3"
    assert request.json == {"model": "m", "messages": MESSAGES, "temperature": 0.3}
    assert provider._kwargs == {"temperature": 0.3}


@pytest.mark.asyncio
async def test_streaming_is_inherited(fake_server):
    install(fake_server, pieces=[None, "a", "", "b"])
    assert [p async for p in OpenAICompatibleProvider("m").astream(MESSAGES)] == ["a", "b"]
    assert sent(fake_server).json["stream"] is True
