"""AzureOpenAIProvider with the real AsyncAzureOpenAI client against the fake server: the deployment/model table
on the request path, the api-key header and api-version query, and empty settings left to the client."""

import pytest

from fakes.openai import NO_CHOICES, chunk, completion, install
from fakes.server import Reply
from sorvex.infrastructure.llm_providers.azure import AzureOpenAIProvider
from sorvex.infrastructure.llm_providers.openai_provider import OpenAIProvider
from sorvex.shared.result import Ok

from ..contract_kit import route_vendor
from .contract import ProviderContract

MESSAGES = [{"role": "user", "content": "Hi?"}]
AZURE_VARIABLES = ("AZURE_OPENAI_API_KEY", "AZURE_OPENAI_ENDPOINT", "OPENAI_API_VERSION", "AZURE_OPENAI_AD_TOKEN",
                   "OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_ORG_ID", "OPENAI_PROJECT_ID")  # fmt: skip


@pytest.fixture(autouse=True)
def server(fake_server, monkeypatch):
    for name in AZURE_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return install(fake_server, answer="azure says hi", pieces=[NO_CHOICES, "az", None, "ure"])


def make_on(server, **kwargs):
    kwargs.setdefault("api_key", "az-key")
    kwargs.setdefault("azure_endpoint", server.url)
    return AzureOpenAIProvider(**kwargs)


@pytest.fixture
def provider(server):
    path = "/openai/deployments/gpt-4o/chat/completions"
    return route_vendor(server, path, Reply(200, completion("late")), lambda: server.unroute("POST", path),
                        lambda text: Reply(400, {"error": {"message": text}}),
                        cls=AzureOpenAIProvider, make=lambda: make_on(server), client="openai", pip="openai")  # fmt: skip


class TestContract(ProviderContract):
    pass


def sent(server):
    (request,) = server.requests
    return request


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "model, deployment, sent_model, path_deployment",
    [("", "", "gpt-4o", "gpt-4o"), ("m", "", "m", "m"), ("", "d", "d", "d"), ("m", "d", "m", "d")],
)
async def test_model_and_deployment_table(server, model, deployment, sent_model, path_deployment):
    provider = make_on(server, model=model, azure_deployment=deployment, temperature=0.2)
    assert provider._model == sent_model and provider._kwargs == {"temperature": 0.2}
    assert await provider.ainvoke(MESSAGES) == Ok("azure says hi")
    request = sent(server)
    assert request.path == f"/openai/deployments/{path_deployment}/chat/completions"
    assert request.query == {"api-version": "2024-08-01-preview"}
    assert request.headers["api-key"] == "az-key"
    assert request.json == {"model": sent_model, "messages": MESSAGES, "temperature": 0.2}


@pytest.mark.asyncio
async def test_positional_arguments_subclass_default_and_stream_skipping_empty_choices(server):
    class Mini(AzureOpenAIProvider):
        DEFAULT_MODEL = "gpt-4o-mini"

    assert issubclass(AzureOpenAIProvider, OpenAIProvider)
    provider = Mini("", "pos-key", server.url, "2025-01-01", "")
    assert [piece async for piece in provider.astream(MESSAGES)] == ["az", "ure"]
    request = sent(server)
    assert request.path == "/openai/deployments/gpt-4o-mini/chat/completions"
    assert request.query == {"api-version": "2025-01-01"}
    assert request.headers["api-key"] == "pos-key"
    assert request.json["stream"] is True and request.json["model"] == "gpt-4o-mini"


@pytest.mark.asyncio
async def test_empty_key_endpoint_and_version_come_from_the_clients_own_settings(server, monkeypatch):
    # As RAG.from_config builds it: only model and api_key, the key empty.
    monkeypatch.setenv("AZURE_OPENAI_API_KEY", "env-key")
    monkeypatch.setenv("AZURE_OPENAI_ENDPOINT", server.url)
    monkeypatch.setenv("OPENAI_API_VERSION", "2024-10-21")
    provider = AzureOpenAIProvider(model="gpt-35", api_key="", azure_endpoint="", api_version="")
    assert await provider.ainvoke(MESSAGES) == Ok("azure says hi")
    request = sent(server)
    assert request.path == "/openai/deployments/gpt-35/chat/completions"
    assert request.query == {"api-version": "2024-10-21"}
    assert request.headers["api-key"] == "env-key"


def test_an_empty_endpoint_with_no_setting_is_refused_at_construction(server):
    # Handed to the client as None, not "": the client says what is missing instead of addressing every request
    # to a relative URL.
    with pytest.raises(Exception, match="azure_endpoint"):
        AzureOpenAIProvider(api_key="k", azure_endpoint="")
    assert server.requests == []


@pytest.mark.asyncio
async def test_request_option_named_like_a_fixed_keyword_is_refused_with_nothing_sent(server):
    provider = make_on(server, messages=[])
    result = await provider.ainvoke(MESSAGES)
    assert "got multiple values for keyword argument 'messages'" in str(result.error)
    assert server.requests == []


@pytest.mark.asyncio
async def test_chunk_with_empty_choices_is_skipped(server):
    install(server, pieces=[NO_CHOICES, chunk("x"), NO_CHOICES])
    assert [piece async for piece in make_on(server).astream(MESSAGES)] == ["x"]
