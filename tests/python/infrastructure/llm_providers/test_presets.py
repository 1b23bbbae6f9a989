"""The hosted and local OpenAI-compatible presets, with the real openai client against the fake server: defaults,
the model/endpoint table, registration, keyword handling and where the API key comes from."""

import urllib.parse

import pytest

import sorvex.infrastructure.llm_providers as providers
from fakes.openai import install
from sorvex.application.factories import LLMFactory
from sorvex.shared.errors import ConfigError
from sorvex.shared.registry import AdapterRegistry
from sorvex.shared.result import Ok

from .contract import check_across_loops

MESSAGES = [{"role": "user", "content": "Hi?"}]

# class, key, default model, default endpoint, the vendor's own key variable
HOSTED = [
    ("GroqProvider", "groq", "llama-3.3-70b-versatile", "/openai/v1", "GROQ_API_KEY"),
    ("TogetherProvider", "together", "meta-llama/Llama-3.3-70B-Instruct-Turbo", "/v1", "TOGETHER_API_KEY"),
    ("DeepSeekProvider", "deepseek", "deepseek-chat", "/v1", "DEEPSEEK_API_KEY"),
    ("MistralProvider", "mistral", "mistral-large-latest", "/v1", "MISTRAL_API_KEY"),
    ("FireworksProvider", "fireworks", "accounts/fireworks/models/llama-v3p3-70b-instruct", "/inference/v1",
     "FIREWORKS_API_KEY"),
    ("PerplexityProvider", "perplexity", "sonar", "", "PERPLEXITY_API_KEY"),
    ("OpenRouterProvider", "openrouter", "openai/gpt-4o", "/api/v1", "OPENROUTER_API_KEY"),
    ("XAIProvider", "xai", "grok-2", "/v1", "XAI_API_KEY"),
]  # fmt: skip
LOCAL = [
    ("OllamaProvider", "ollama", "llama3.1", 11434),
    ("VLLMProvider", "vllm", "meta-llama/Llama-3.1-8B-Instruct", 8000),
    ("LMStudioProvider", "lmstudio", "local-model", 1234),
]
VENDOR_VARIABLES = [row[4] for row in HOSTED]


@pytest.fixture(autouse=True)
def env(fake_server, monkeypatch):
    """An OpenAI key and endpoint in the environment that no preset may use, and no vendor keys."""
    for name in ("OPENAI_ORG_ID", "OPENAI_PROJECT_ID", *VENDOR_VARIABLES):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("OPENAI_API_KEY", "sk-openai-secret")
    monkeypatch.setenv("OPENAI_BASE_URL", "http://127.0.0.1:9/v1")
    install(fake_server, answer="ok", pieces=["o", "k"])


def on_fake(server, base_url):
    """The preset's own endpoint with its host replaced by the fake server's: the path stays the preset's."""
    path = urllib.parse.urlsplit(base_url).path
    return server.url + path


def sent(server):
    (request,) = server.requests
    return request


@pytest.mark.parametrize("name, key, model, path, variable", HOSTED)
def test_hosted_preset_table_and_registration(name, key, model, path, variable):
    cls = getattr(providers, name)
    assert AdapterRegistry.llm()._factories[key] is cls
    assert cls.__mro__[1:3] == (providers.OpenAICompatibleProvider, providers.OpenAIProvider)
    assert cls.__module__ == f"sorvex.infrastructure.llm_providers.{key}"
    assert (cls.DEFAULT_MODEL, cls.API_KEY_ENV) == (model, variable)
    parts = urllib.parse.urlsplit(cls.BASE_URL)
    assert (parts.scheme, parts.port, parts.path) == ("https", None, path)
    assert not cls.BASE_URL.endswith("/")
    assert "__init__" not in vars(cls)


@pytest.mark.asyncio
@pytest.mark.parametrize("name, key, model, path, variable", HOSTED)
async def test_hosted_preset_sends_its_default_model_to_its_default_path(fake_server, name, key, model, path, variable):
    cls = getattr(providers, name)
    provider = cls(api_key="sk-vendor", base_url=on_fake(fake_server, cls.BASE_URL))
    assert await provider.ainvoke(MESSAGES) == Ok("ok")
    request = sent(fake_server)
    assert request.path == path + "/chat/completions"
    assert request.json == {"model": model, "messages": MESSAGES}
    assert request.headers["authorization"] == "Bearer sk-vendor"


@pytest.mark.asyncio
@pytest.mark.parametrize("name, key, model, path, variable", HOSTED)
async def test_an_empty_key_reads_the_vendors_variable_never_openais(fake_server, monkeypatch, name, key, model, path,
                                                                      variable):  # fmt: skip
    monkeypatch.setenv(variable, "sk-from-vendor-env")
    cls = getattr(providers, name)
    provider = LLMFactory.create(key, model="", api_key="")  # as RAG.from_config builds it
    provider._client = provider._client.with_options(base_url=on_fake(fake_server, cls.BASE_URL))
    assert [p async for p in provider.astream(MESSAGES)] == ["o", "k"]
    request = sent(fake_server)
    assert request.headers["authorization"] == "Bearer sk-from-vendor-env"
    assert "sk-openai-secret" not in repr(request.headers)
    assert request.json["model"] == model


@pytest.mark.parametrize("name, key, model, path, variable", HOSTED)
def test_no_key_anywhere_is_a_config_error_naming_the_variable(fake_server, name, key, model, path, variable):
    with pytest.raises(ConfigError, match=f"^{name} needs an API key: pass api_key or set {variable}.$"):
        getattr(providers, name)(base_url=fake_server.url)
    assert fake_server.requests == []


@pytest.mark.asyncio
async def test_hosted_arguments_options_and_subclasses(fake_server):
    class CheaperGroq(providers.GroqProvider):
        DEFAULT_MODEL = "llama-small"

    assert CheaperGroq.BASE_URL == providers.GroqProvider.BASE_URL  # the preset's endpoint stays
    provider = providers.MistralProvider(
        "mistral-small", "sk-m", fake_server.url + "/v1", organization="org-1", temperature=0.1
    )
    assert providers.MistralProvider.BASE_URL == "https://api.mistral.ai/v1"  # the class keeps its own
    await provider.ainvoke(MESSAGES, temperature=0.7)
    request = sent(fake_server)
    assert request.json == {"model": "mistral-small", "messages": MESSAGES, "temperature": 0.7}
    assert request.headers["openai-organization"] == "org-1"
    assert provider._kwargs == {"temperature": 0.1}
    fake_server.reset()
    await CheaperGroq(api_key="k", base_url=fake_server.url + "/openai/v1").ainvoke(MESSAGES)
    assert sent(fake_server).json["model"] == "llama-small"


@pytest.mark.parametrize("name, key, model, port", LOCAL)
def test_local_preset_table_and_registration(name, key, model, port):
    cls = getattr(providers, name)
    assert AdapterRegistry.llm()._factories[key] is cls
    assert cls.__mro__[1] is providers.OpenAICompatibleProvider
    parts = urllib.parse.urlsplit(cls.BASE_URL)
    assert (cls.DEFAULT_MODEL, parts.scheme, parts.port, parts.path) == (model, "http", port, "/v1")


@pytest.mark.asyncio
@pytest.mark.parametrize("name, key, model, port", LOCAL)
@pytest.mark.parametrize(
    "api_key, expected",
    [(None, None), ("", None), ("sk-local", "sk-local")],
    ids=["no-key", "empty-key", "given-key"],
)
async def test_local_preset_accepts_api_key_and_falls_back_to_its_placeholder(fake_server, name, key, model, port,
                                                                              api_key, expected):  # fmt: skip
    # RAG.from_config always passes api_key (empty when the configuration has none).
    kwargs = {} if api_key is None else {"api_key": api_key}
    provider = LLMFactory.create(key, model="", base_url=fake_server.url + "/v1", **kwargs)
    assert type(provider) is getattr(providers, name)
    assert await provider.ainvoke(MESSAGES) == Ok("ok")
    request = sent(fake_server)
    assert request.path == "/v1/chat/completions"
    assert request.json["model"] == model
    assert request.headers["authorization"] == f"Bearer {expected or key}"


@pytest.mark.asyncio
async def test_local_positional_arguments_options_and_organization(fake_server):
    provider = providers.LMStudioProvider("", fake_server.url + "/v1", organization="org-2", max_tokens=5)
    assert provider._model == "local-model" and provider._kwargs == {"max_tokens": 5}
    await provider.ainvoke(MESSAGES)
    request = sent(fake_server)
    assert request.json == {"model": "local-model", "messages": MESSAGES, "max_tokens": 5}
    assert request.headers["openai-organization"] == "org-2"
    assert providers.VLLMProvider("m")._model == "m"
    assert str(providers.OllamaProvider()._client.base_url).rstrip("/") == "http://localhost:11434/v1"

    class MyOllama(providers.OllamaProvider):
        DEFAULT_MODEL = "qwen"

    fake_server.reset()
    mine = MyOllama(base_url=fake_server.url + "/v1")
    await mine.ainvoke(MESSAGES)
    assert sent(fake_server).json["model"] == "qwen"
    assert sent(fake_server).headers["authorization"] == "Bearer ollama"
    assert MyOllama.BASE_URL == providers.OllamaProvider.BASE_URL


def test_local_preset_refuses_a_third_positional_argument():
    with pytest.raises(TypeError, match="takes from 1 to 3 positional arguments but 4 were given"):
        providers.OllamaProvider("m", "http://127.0.0.1:9/v1", "key")


@pytest.mark.parametrize("name", [row[0] for row in HOSTED + LOCAL])
def test_a_preset_answers_from_many_event_loops(fake_server, name):
    cls = getattr(providers, name)
    check_across_loops(cls(api_key="sk-vendor", base_url=on_fake(fake_server, cls.BASE_URL)))
