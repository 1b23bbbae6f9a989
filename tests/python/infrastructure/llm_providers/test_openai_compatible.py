"""OpenAICompatibleProvider: model and endpoint precedence, with the real openai client and the fake server."""

import pytest

from fakes.openai import CHAT, install
from sorvex.infrastructure.llm_providers.openai_compatible import OpenAICompatibleProvider
from sorvex.infrastructure.llm_providers.openai_provider import OpenAIProvider
from sorvex.shared.errors import ConfigError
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
    # No key: the client's default endpoint (OPENAI_BASE_URL) is on this machine, so a placeholder key goes.
    assert request.headers["authorization"] == "Bearer local"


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


# ---- where the key comes from ------------------------------------------------------------------------------


@pytest.mark.parametrize("given", ["BASE_URL", "base_url", "OPENAI_BASE_URL"])
def test_no_key_for_another_host_is_a_config_error_and_openais_key_is_never_used(fake_server, monkeypatch, given):
    # A subclass made the documented way (DEFAULT_MODEL and BASE_URL only) for a vendor elsewhere.
    monkeypatch.setenv("OPENAI_API_KEY", "sk-openai-secret")
    remote = "https://api.example.invalid/v1"
    if given == "OPENAI_BASE_URL":
        monkeypatch.setenv("OPENAI_BASE_URL", remote)

    class Vendor(OpenAICompatibleProvider):
        DEFAULT_MODEL = "vendor-small"
        BASE_URL = remote if given == "BASE_URL" else ""

    expected = "^Vendor needs an API key: pass api_key, or name the environment variable that holds it in Vendor.API_KEY_ENV.$"
    with pytest.raises(ConfigError, match=expected) as caught:
        Vendor(base_url=remote) if given == "base_url" else Vendor()
    assert "sk-openai-secret" not in str(caught.value)
    assert fake_server.requests == []


@pytest.mark.asyncio
async def test_a_loopback_subclass_without_a_key_sends_a_placeholder_never_openais_key(fake_server, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-openai-secret")
    monkeypatch.setenv("OPENAI_BASE_URL", UNREACHABLE)

    class Local(OpenAICompatibleProvider):
        DEFAULT_MODEL = "local-model"
        BASE_URL = fake_server.url.replace("127.0.0.1", "localhost") + "/v1"

    provider = Local()
    assert await provider.ainvoke(MESSAGES) == Ok("ok")
    assert [p async for p in provider.astream(MESSAGES)]
    for request in fake_server.requests:
        assert request.headers["authorization"] == "Bearer local"
        assert "sk-openai-secret" not in repr(request.headers)


@pytest.mark.parametrize(
    "endpoint, loopback",
    [
        ("http://127.0.0.1:8000/v1", True),
        ("http://127.200.3.4/v1", True),
        ("http://LOCALHOST:11434/v1", True),
        ("http://[::1]:8000/v1", True),
        ("http://10.0.0.1/v1", False),
        ("http://[::2]/v1", False),
        ("http://localhost.example.invalid/v1", False),
        ("http://127.0.0.1.example.invalid/v1", False),
        ("localhost:8000/v1", False),  # no scheme: no host to tell
    ],
)
def test_only_an_endpoint_on_this_machine_gets_the_placeholder_key(monkeypatch, endpoint, loopback):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-openai-secret")
    if loopback:
        assert OpenAICompatibleProvider(base_url=endpoint)._client.api_key == "local"
    else:
        with pytest.raises(ConfigError, match="^OpenAICompatibleProvider needs an API key"):
            OpenAICompatibleProvider(base_url=endpoint)


def test_a_given_key_goes_to_any_host_and_openai_itself_keeps_the_clients_own_key(monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-openai-secret")
    assert OpenAICompatibleProvider(api_key="sk-vendor", base_url="https://api.example.invalid/v1")._client.api_key == (
        "sk-vendor")  # fmt: skip
    assert OpenAIProvider(base_url="https://api.example.invalid/v1")._client.api_key == "sk-openai-secret"
