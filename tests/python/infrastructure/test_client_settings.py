"""Adapters for hosted services send, from every event loop, what they resolved at construction (their vendor's
client is built once, there): the client libraries' variables set, changed or removed afterwards reach no request.
(Tavily's clients are built with the first retriever of a key.) OpenAI-compatible providers, which talk to other
vendors' hosts through OpenAI's client library, take none of OpenAI's own variables, whenever they are set."""

import asyncio
import itertools
import socket
import threading
from types import SimpleNamespace

import pytest

import fakes.anthropic
import fakes.cohere
import fakes.openai
import fakes.tavily
from sorvex.infrastructure.embedders import CohereEmbedder, OpenAIEmbedder
from sorvex.infrastructure.llm_providers import (
    AnthropicProvider,
    GroqProvider,
    MistralProvider,
    OpenAICompatibleProvider,
    OpenAIProvider,
    VLLMProvider,
)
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
    "MISTRAL_API_KEY",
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


def ollama_provider(server, monkeypatch, **options):  # an OpenAI-compatible preset
    made = OllamaProvider(base_url=server.url + "/v1", **options)
    return made, lambda p: p.ainvoke(USER), fakes.openai.CHAT, {"authorization": "Bearer ollama"}


def compatible_provider(server, monkeypatch, **options):
    made = OpenAICompatibleProvider("m", "sk-vendor", server.url + "/v1", **options)
    return made, lambda p: p.ainvoke(USER), fakes.openai.CHAT, {"authorization": "Bearer sk-vendor"}


def groq_provider(server, monkeypatch, **options):  # a hosted preset, its key given
    made = GroqProvider(api_key="gsk-vendor", base_url=server.url + "/v1", **options)
    return made, lambda p: p.ainvoke(USER), fakes.openai.CHAT, {"authorization": "Bearer gsk-vendor"}


def mistral_provider(server, monkeypatch):  # a hosted preset, its key from its own variable
    monkeypatch.setenv("MISTRAL_API_KEY", "ms-vendor")
    made = MistralProvider(base_url=server.url + "/v1")
    return made, lambda p: p.ainvoke(USER), fakes.openai.CHAT, {"authorization": "Bearer ms-vendor"}


def vllm_provider(server, monkeypatch):  # a local preset, its key given
    made = VLLMProvider(base_url=server.url + "/v1", api_key="vllm-key")
    return made, lambda p: p.ainvoke(USER), fakes.openai.CHAT, {"authorization": "Bearer vllm-key"}


def anthropic_provider(server, monkeypatch):
    monkeypatch.setenv("ANTHROPIC_BASE_URL", server.url)  # the provider takes no endpoint of its own
    made = AnthropicProvider(api_key="k")
    return made, lambda p: p.ainvoke(USER), fakes.anthropic.MESSAGES, {"authorization": "Bearer k"}


def tavily_retriever(server, monkeypatch):
    import tavily

    import sorvex.infrastructure.retrievers.tavily_retriever as module

    monkeypatch.setattr(tavily, "AsyncTavilyClient", fakes.tavily.client_class(server))
    monkeypatch.setattr(module._TavilyClientManager, "_clients", {}, raising=False)
    fakes.tavily.install(server)
    made = module.TavilyRetriever(api_key="tv-key")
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
    """The admin key and webhook secrets go with no chat or embedding request: the client that serves every loop
    holds what it resolved at construction."""
    made, call = adapter(server, monkeypatch)[:2]
    monkeypatch.setenv(variable, "from-env")
    for _ in range(RUNS):
        assert isinstance(asyncio.run(call(made)), Ok)
    assert getattr(made._client, attribute) is None


@pytest.mark.parametrize("variable", ["ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"])
def test_a_provider_built_without_a_credential_takes_none_set_later(server, monkeypatch, variable):
    """No credential at construction: the client library's own search found none, and no loop's client searches
    again, so nothing is sent."""
    monkeypatch.setenv("ANTHROPIC_BASE_URL", server.url)
    provider = AnthropicProvider()
    monkeypatch.setenv(variable, "from-env")  # the library's own client reads it at no request either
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


# ---- OpenAI's own variables and the providers for other vendors' hosts ----------------------------------------

COMPATIBLE = [compatible_provider, groq_provider, mistral_provider, ollama_provider, vllm_provider]
# OpenAI's variables, each with the value it has at construction and the one it takes afterwards
OPENAI_OWN = [
    ("OPENAI_CUSTOM_HEADERS", "Authorization: Bearer sk-openai-secret\nX-From-Env: yes",
     "Authorization: Bearer sk-openai-later\nX-From-Env: later"),
    ("OPENAI_ORG_ID", "org-openai", "org-later"),
    ("OPENAI_PROJECT_ID", "proj-openai", "proj-later"),
    ("OPENAI_ADMIN_KEY", "sk-admin-openai", "sk-admin-later"),
    ("OPENAI_WEBHOOK_SECRET", "whsec-openai", "whsec-later"),
]  # fmt: skip
FROM_OPENAIS_VARIABLES = ("openai-organization", "openai-project", "x-from-env")  # headers only they would add


def calls_and_held_secrets(made, call, monkeypatch, variable, later):
    """RUNS calls, each from its own asyncio.run, with `variable` set to `later` after the first; the results and,
    after each, whether the client holds an admin key or webhook secret (no chat request carries those)."""

    def one_call():
        return asyncio.run(call(made)), any((made._client.admin_api_key, made._client.webhook_secret))

    runs = [one_call()]
    monkeypatch.setenv(variable, later)
    return runs + [one_call() for _ in range(RUNS - 1)]


@pytest.mark.parametrize("variable, before, later", OPENAI_OWN, ids=[row[0] for row in OPENAI_OWN])
@pytest.mark.parametrize("adapter", COMPATIBLE, ids=lambda adapter: adapter.__name__)
def test_openais_own_variables_reach_no_other_vendors_host(server, monkeypatch, adapter, variable, before, later):
    """Set before construction and changed afterwards, none of OpenAI's variables adds a header, replaces the
    provider's own key or leaves a secret in any loop's client."""
    monkeypatch.setenv(variable, before)
    made, call, path, sent = adapter(server, monkeypatch)
    runs = calls_and_held_secrets(made, call, monkeypatch, variable, later)
    assert [(isinstance(result, Ok), held) for result, held in runs] == [(True, False)] * RUNS
    received = [r.headers for r in server.received("POST", path)]
    assert len(received) == RUNS
    assert [headers["authorization"] for headers in received] == [sent["authorization"]] * RUNS
    assert [name for headers in received for name in FROM_OPENAIS_VARIABLES if name in headers] == []


@pytest.mark.parametrize("adapter", [compatible_provider, groq_provider, ollama_provider], ids=lambda a: a.__name__)
def test_keeping_openais_variables_out_needs_no_private_field_of_the_client(server, monkeypatch, adapter):
    """Under a client library release that keeps what it read from the environment under other private names
    (here: writes to the present ones change nothing once set), the providers still send none of it."""
    import openai

    class Release(openai.AsyncOpenAI):
        def __setattr__(self, name, value):
            if name.startswith("_") and name in vars(self):
                return
            super().__setattr__(name, value)

    monkeypatch.setattr(openai, "AsyncOpenAI", Release)
    monkeypatch.setenv("OPENAI_CUSTOM_HEADERS", "Authorization: Bearer sk-openai-secret\nX-From-Env: yes")
    monkeypatch.setenv("OPENAI_ORG_ID", "org-openai")
    monkeypatch.setenv("OPENAI_PROJECT_ID", "proj-openai")
    made, call, path, sent = adapter(server, monkeypatch)
    assert type(made._client) is Release
    for _ in range(RUNS):
        assert isinstance(asyncio.run(call(made)), Ok)
    received = [r.headers for r in server.received("POST", path)]
    assert [headers["authorization"] for headers in received] == [sent["authorization"]] * RUNS
    assert [name for headers in received for name in FROM_OPENAIS_VARIABLES if name in headers] == []


@pytest.mark.parametrize("adapter", [compatible_provider, groq_provider, ollama_provider], ids=lambda a: a.__name__)
def test_an_organization_given_to_a_compatible_provider_is_sent(server, monkeypatch, adapter):
    monkeypatch.setenv("OPENAI_ORG_ID", "org-openai")
    made, call, path, sent = adapter(server, monkeypatch, organization="org-given")
    monkeypatch.setenv("OPENAI_ORG_ID", "org-later")
    for _ in range(RUNS):
        assert isinstance(asyncio.run(call(made)), Ok)
    assert [r.headers.get("openai-organization") for r in server.received("POST", path)] == ["org-given"] * RUNS


@pytest.mark.parametrize("adapter", [openai_provider, openai_embedder, azure_provider], ids=lambda a: a.__name__)
def test_openais_own_clients_keep_reading_its_variables(server, monkeypatch, adapter):
    """OpenAI's and Azure's providers and OpenAI's embedder talk to OpenAI or Azure (at a base_url given too), so
    the organisation, project and custom headers of OpenAI's variables go with their requests."""
    monkeypatch.setenv("OPENAI_ORG_ID", "org-openai")
    monkeypatch.setenv("OPENAI_PROJECT_ID", "proj-openai")
    monkeypatch.setenv("OPENAI_CUSTOM_HEADERS", "X-From-Env: yes")
    made, call, path, sent = adapter(server, monkeypatch)
    for _ in range(RUNS):
        assert isinstance(asyncio.run(call(made)), Ok)
    received = [{name: r.headers.get(name) for name in FROM_OPENAIS_VARIABLES} for r in server.received("POST", path)]
    assert received == [dict(zip(FROM_OPENAIS_VARIABLES, ["org-openai", "proj-openai", "yes"]))] * RUNS


# ---- proxies, fixed at construction --------------------------------------------------------------------------

PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")


@pytest.fixture
def proxy(monkeypatch):
    """A forward proxy that records the request line of every request it gets and refuses it (403, which no
    client library retries); its URL and the lines seen. No proxy variable is set when a test starts."""
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    listener = socket.create_server(("127.0.0.1", 0))
    seen = []

    def serve():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            with connection:
                head = b""
                while b"\r\n\r\n" not in head:
                    piece = connection.recv(65536)
                    if not piece:
                        break
                    head += piece
                seen.append(head.split(b"\r\n", 1)[0].decode())
                connection.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")

    threading.Thread(target=serve, daemon=True).start()
    yield f"http://127.0.0.1:{listener.getsockname()[1]}", seen
    listener.close()


def cohere_embedder(server, monkeypatch):
    made = CohereEmbedder(api_key="co-key")
    return made, lambda e: e.embed_query("q"), fakes.cohere.EMBED, {"authorization": "Bearer co-key"}


PROXIED = [openai_provider, anthropic_provider, cohere_embedder, tavily_retriever]


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "all_proxy"])
@pytest.mark.parametrize("adapter", PROXIED, ids=lambda a: a.__name__)
def test_a_proxy_named_after_construction_is_not_used(server, monkeypatch, proxy, adapter, variable):
    made, call, path, _ = adapter(server, monkeypatch)
    monkeypatch.setenv(variable, proxy[0])
    for _ in range(RUNS):
        assert isinstance(asyncio.run(call(made)), Ok)
    assert proxy[1] == [] and len(server.received("POST", path)) == RUNS


@pytest.mark.parametrize("variable", ["HTTP_PROXY", "all_proxy"])
@pytest.mark.parametrize("adapter", PROXIED, ids=lambda a: a.__name__)
def test_the_proxy_named_at_construction_is_used_after_it_is_unset(server, monkeypatch, proxy, adapter, variable):
    monkeypatch.setenv(variable, proxy[0])
    made, call, path, _ = adapter(server, monkeypatch)
    monkeypatch.delenv(variable)
    for _ in range(RUNS):
        assert isinstance(asyncio.run(call(made)), Err)
    assert server.received("POST", path) == []
    assert len(proxy[1]) >= RUNS and all(line.startswith(f"POST {server.url}{path}") for line in proxy[1])


@pytest.mark.parametrize("adapter", PROXIED, ids=lambda a: a.__name__)
def test_hosts_exempted_at_construction_stay_exempted(server, monkeypatch, proxy, adapter):
    monkeypatch.setenv("HTTP_PROXY", proxy[0])
    monkeypatch.setenv("no_proxy", "localhost,127.0.0.1")
    made, call, path, _ = adapter(server, monkeypatch)
    monkeypatch.delenv("no_proxy")
    for _ in range(RUNS):
        assert isinstance(asyncio.run(call(made)), Ok)
    assert proxy[1] == [] and len(server.received("POST", path)) == RUNS


def test_tavilys_own_proxy_variable_is_fixed_with_the_keys_client(server, monkeypatch, proxy):
    """The library reads TAVILY_HTTP_PROXY only for an HTTP client of its own: it is read with the others."""
    monkeypatch.setenv("TAVILY_HTTP_PROXY", proxy[0])
    made, call, path, _ = tavily_retriever(server, monkeypatch)
    monkeypatch.delenv("TAVILY_HTTP_PROXY")
    assert isinstance(asyncio.run(call(made)), Err)
    assert server.received("POST", path) == [] and len(proxy[1]) == 1


# ---- the one client ------------------------------------------------------------------------------------------


def answering(value):
    async def call(*args, **kwargs):
        return value

    return call


# (adapter, a double of its client answering `value`, what the call returns then)
DOUBLES = [
    (openai_provider, lambda: SimpleNamespace(chat=SimpleNamespace(completions=SimpleNamespace(create=answering(
        SimpleNamespace(choices=[SimpleNamespace(message=SimpleNamespace(content="from the double"))]))))),
     "from the double"),
    (openai_embedder, lambda: SimpleNamespace(embeddings=SimpleNamespace(create=answering(
        SimpleNamespace(data=[SimpleNamespace(embedding=[0.5])])))), [0.5]),
    (anthropic_provider, lambda: SimpleNamespace(messages=SimpleNamespace(create=answering(
        SimpleNamespace(content=[SimpleNamespace(text="from the double")])))), "from the double"),
    (cohere_embedder, lambda: SimpleNamespace(embed=answering(
        SimpleNamespace(embeddings=SimpleNamespace(float_=[[0.5]])))), [0.5]),
    (tavily_retriever, lambda: SimpleNamespace(search=answering({"results": []})), []),
]  # fmt: skip


@pytest.mark.parametrize("adapter, double, value", DOUBLES, ids=[row[0].__name__ for row in DOUBLES])
def test_every_call_from_every_loop_goes_through_the_adapters_client(server, monkeypatch, adapter, double, value):
    """The adapter's `_client` is the one client of every request: a double put there answers every loop."""
    made, call = adapter(server, monkeypatch)[:2]
    made._client = double()
    assert [asyncio.run(call(made)) for _ in range(RUNS)] == [Ok(value)] * RUNS
    assert server.requests == []
