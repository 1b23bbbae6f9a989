"""Adapters for hosted services send, from every event loop's client (the first one too), what they resolved at
construction: the client libraries' variables set, changed or removed afterwards reach no request. (Tavily's
retriever resolves its settings at the first search for a key.)"""

import asyncio
import itertools

import pytest

import fakes.anthropic
import fakes.cohere
import fakes.openai
import fakes.tavily
from sorvex.infrastructure.embedders import CohereEmbedder, OpenAIEmbedder
from sorvex.infrastructure.llm_providers import AnthropicProvider, OpenAIProvider
from sorvex.infrastructure.llm_providers.azure import AzureOpenAIProvider
from sorvex.infrastructure.llm_providers.ollama import OllamaProvider
from sorvex.shared.result import Err, Ok

USER = [{"role": "user", "content": "Hi?"}]
RUNS = 3  # asyncio.run calls, one event loop and so one client each

# The client libraries' variables these tests set or need unset; none is set when a test starts.
VARIABLES = (
    "OPENAI_API_KEY", "OPENAI_ADMIN_KEY", "OPENAI_BASE_URL", "OPENAI_ORG_ID", "OPENAI_PROJECT_ID",
    "OPENAI_WEBHOOK_SECRET", "OPENAI_CUSTOM_HEADERS", "OPENAI_API_VERSION", "AZURE_OPENAI_API_KEY",
    "AZURE_OPENAI_AD_TOKEN", "AZURE_OPENAI_ENDPOINT", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_BASE_URL", "ANTHROPIC_CUSTOM_HEADERS", "ANTHROPIC_WEBHOOK_SIGNING_KEY", "ANTHROPIC_PROFILE",
    "TAVILY_API_KEY", "TAVILY_PROJECT", "TAVILY_ORG_ID", "TAVILY_HTTP_PROXY", "TAVILY_HTTPS_PROXY",
)  # fmt: skip


@pytest.fixture
def server(fake_server, monkeypatch):
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)
    fakes.openai.install(fake_server, answer="Hello.")
    fakes.anthropic.install(fake_server, answer="Hello.")
    fakes.cohere.install(fake_server)
    return fake_server


# An adapter as a test meets it: (instance, one call, the path its requests take, the headers it sends as
# constructed: a header not named is not sent).
def openai_provider(server, monkeypatch):
    made = OpenAIProvider(api_key="sk-test", base_url=server.url + "/v1")
    return made, lambda p: p.ainvoke(USER), fakes.openai.CHAT, {"authorization": "Bearer sk-test"}


def openai_embedder(server, monkeypatch):
    monkeypatch.setenv("OPENAI_BASE_URL", server.url + "/v1")  # the embedder takes no endpoint of its own
    made = OpenAIEmbedder(api_key="sk-test")
    return made, lambda e: e.embed_query("q"), fakes.openai.EMBEDDINGS, {"authorization": "Bearer sk-test"}


def azure_provider(server, monkeypatch):
    made = AzureOpenAIProvider(api_key="az-key", azure_endpoint=server.url)
    return made, lambda p: p.ainvoke(USER), "/openai/deployments/gpt-4o/chat/completions", {"api-key": "az-key"}


def ollama_provider(server, monkeypatch):  # an OpenAI-compatible preset
    made = OllamaProvider(base_url=server.url + "/v1")
    return made, lambda p: p.ainvoke(USER), fakes.openai.CHAT, {"authorization": "Bearer ollama"}


def anthropic_provider(server, monkeypatch):
    monkeypatch.setenv("ANTHROPIC_BASE_URL", server.url)  # the provider takes no endpoint of its own
    made = AnthropicProvider(api_key="k")
    return made, lambda p: p.ainvoke(USER), fakes.anthropic.MESSAGES, {"authorization": "Bearer k"}


def tavily_retriever(server, monkeypatch):
    import tavily

    import sorvex.infrastructure.retrievers.tavily_retriever as module

    monkeypatch.setattr(tavily, "AsyncTavilyClient", fakes.tavily.client_class(server))
    monkeypatch.setattr(module._TavilyClientManager, "_clients", {})  # this test's clients only
    monkeypatch.setattr(module._TavilyClientManager, "_settings", {})
    fakes.tavily.install(server)
    made = module.TavilyRetriever(api_key="tv-key")
    assert isinstance(asyncio.run(made.aretrieve("q")), Ok)  # the first search resolves the key's settings
    return made, lambda r: r.aretrieve("q"), fakes.tavily.SEARCH, {"authorization": "Bearer tv-key"}


OPENAI_FAMILY = [openai_provider, openai_embedder, azure_provider, ollama_provider]
CUSTOM_HEADERS = "Authorization: Bearer from-env\nX-From-Env: yes"
# (adapter, variable, the value it takes after construction, the headers that value would change)
CASES = [
    *itertools.product(OPENAI_FAMILY, [("OPENAI_CUSTOM_HEADERS", CUSTOM_HEADERS, ("authorization", "x-from-env")),
                                       ("OPENAI_ORG_ID", "org-from-env", ("openai-organization",)),
                                       ("OPENAI_PROJECT_ID", "proj-from-env", ("openai-project",))]),
    (anthropic_provider, ("ANTHROPIC_CUSTOM_HEADERS", CUSTOM_HEADERS, ("authorization", "x-from-env"))),
    (tavily_retriever, ("TAVILY_PROJECT", "proj-from-env", ("x-project-id",))),
    (tavily_retriever, ("TAVILY_ORG_ID", "org-from-env", ("x-tavily-orgid",))),
]  # fmt: skip


@pytest.mark.parametrize(
    "adapter, setting", CASES, ids=[f"{adapter.__name__}-{setting[0]}" for adapter, setting in CASES]
)
def test_a_variable_set_after_construction_reaches_no_loops_client(server, monkeypatch, adapter, setting):
    variable, value, headers = setting
    made, call, path, sent = adapter(server, monkeypatch)
    monkeypatch.setenv(variable, value)
    for _ in range(RUNS):
        assert isinstance(asyncio.run(call(made)), Ok)
    received = [{name: r.headers.get(name) for name in headers} for r in server.received("POST", path)]
    assert len(received) >= RUNS
    assert received == [{name: sent.get(name) for name in headers}] * len(received)


@pytest.mark.parametrize(
    "adapter, variable, attribute",
    [(openai_provider, "OPENAI_ADMIN_KEY", "admin_api_key"), (azure_provider, "OPENAI_ADMIN_KEY", "admin_api_key"),
     (openai_embedder, "OPENAI_WEBHOOK_SECRET", "webhook_secret"),
     (anthropic_provider, "ANTHROPIC_WEBHOOK_SIGNING_KEY", "webhook_key")],
    ids=lambda value: getattr(value, "__name__", value),
)  # fmt: skip
def test_settings_that_no_request_carries_stay_as_resolved(server, monkeypatch, adapter, variable, attribute):
    """The admin key and webhook secrets go with no chat or embedding request: the loop's client holds them."""
    made = adapter(server, monkeypatch)[0]
    monkeypatch.setenv(variable, "from-env")

    async def setting_of_this_loops_client():
        client = made._make_client(made._client)
        try:
            return getattr(client, attribute)
        finally:
            await client.close()

    assert [asyncio.run(setting_of_this_loops_client()) for _ in range(RUNS)] == [None] * RUNS


@pytest.mark.parametrize("variable", ["ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"])
def test_a_provider_built_without_a_credential_takes_none_set_later(server, monkeypatch, variable):
    """No credential at construction: the client library's own search found none, and no loop's client searches
    again, so nothing is sent."""
    monkeypatch.setenv("ANTHROPIC_BASE_URL", server.url)
    provider = AnthropicProvider()
    monkeypatch.setenv(variable, "from-env")
    for _ in range(RUNS):
        assert isinstance(asyncio.run(provider.ainvoke(USER)), Err)
    assert server.received("POST", fakes.anthropic.MESSAGES) == []


def keys_sent(server, path):
    return [r.headers.get("authorization") for r in server.received("POST", path)]


def test_every_loop_gets_the_settings_resolved_at_construction(server, monkeypatch):
    """Settings the constructor read from the environment stay those of every later loop's client, when the
    environment changes or loses them."""
    monkeypatch.setenv("OPENAI_BASE_URL", server.url + "/v1")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-first")
    monkeypatch.setenv("CO_API_KEY", "co-first")
    embedder, provider, cohere = OpenAIEmbedder(), OpenAIProvider(), CohereEmbedder()
    monkeypatch.delenv("OPENAI_BASE_URL")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-second")
    monkeypatch.setenv("CO_API_KEY", "co-second")

    async def calls():
        return [await embedder.embed_query("q"), await provider.ainvoke(USER), await cohere.embed_query("q")]

    for _ in range(3):
        assert all(isinstance(result, Ok) for result in asyncio.run(calls()))
    assert set(keys_sent(server, fakes.openai.EMBEDDINGS)) == {"Bearer sk-first"}
    assert set(keys_sent(server, fakes.openai.CHAT)) == {"Bearer sk-first"}
    assert set(keys_sent(server, fakes.cohere.EMBED)) == {"Bearer co-first"}
