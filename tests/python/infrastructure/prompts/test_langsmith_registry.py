"""LangSmithPromptRegistry with the real langsmith client (and langchain-core for its pull_prompt) against the
fake prompt-hub routes."""

import uuid

import pytest

from fakes.langsmith import chat_manifest, commit_path, install, prompt_manifest
from sorvex.domain.entities import PromptTemplate
from sorvex.infrastructure.prompts import LangSmithPromptRegistry
from sorvex.shared.errors import PromptError
from sorvex.shared.result import Err, Ok

from ..contract_kit import check_credential_stays_private


@pytest.fixture
def hub(fake_server, monkeypatch):
    monkeypatch.setenv("LANGSMITH_ENDPOINT", fake_server.url)
    monkeypatch.setenv("LANGSMITH_TRACING", "false")
    monkeypatch.setenv("LANGSMITH_API_KEY", "ls-from-env")
    return fake_server


def fresh(name):
    """A prompt name no earlier test used: the client library keeps a process-wide prompt cache of its own."""
    return f"{name}-{uuid.uuid4().hex[:8]}"


def pulls(server, name):
    return [r.headers.get("x-api-key") for r in server.received("GET", commit_path(name))]


@pytest.mark.parametrize("ttl", [0, 1, 300])
def test_a_plain_prompt_is_pulled_once_and_kept(hub, ttl):
    name = fresh("greeting")
    install(hub, {name: prompt_manifest("Hello {who}, answer from {context}.")})
    registry = LangSmithPromptRegistry(api_key="ls-given", cache_ttl_seconds=ttl)
    first = registry.get(name)
    assert first == Ok(PromptTemplate(name=name, template="Hello {who}, answer from {context}.", variables=[]))
    assert registry.get(name) == first
    assert pulls(hub, name) == ["ls-given"]


def test_without_a_key_the_client_finds_its_own(hub):
    name = fresh("keyless")
    install(hub, {name: prompt_manifest("T")})
    assert LangSmithPromptRegistry().get(name) == Ok(PromptTemplate(name=name, template="T"))
    assert pulls(hub, name) == ["ls-from-env"]


def test_a_chat_prompt_gives_its_system_message_template(hub):
    with_system, without_system = fresh("chat"), fresh("chat-no-system")
    install(hub, {
        with_system: chat_manifest(("human", "{question}"), ("system", "You answer from {context}.")),
        without_system: chat_manifest(("human", "{question}")),
    })
    registry = LangSmithPromptRegistry()
    assert registry.get(with_system) == Ok(PromptTemplate(name=with_system, template="You answer from {context}."))
    failure = registry.get(without_system)
    assert isinstance(failure, Err) and type(failure.error) is PromptError
    assert str(failure.error) == (
        f"LangSmith lookup failed for '{without_system}': the pulled chat prompt has no system message with a "
        "text template"
    )


def test_a_failed_pull_is_an_err_and_is_tried_again(hub):
    name = fresh("missing")
    install(hub, {})
    registry = LangSmithPromptRegistry()
    failure = registry.get(name)
    assert isinstance(failure, Err) and type(failure.error) is PromptError
    assert str(failure.error).startswith(f"LangSmith lookup failed for '{name}': ")
    install(hub, {name: prompt_manifest("now there")})
    assert registry.get(name) == Ok(PromptTemplate(name=name, template="now there"))
    assert len(hub.received("GET", commit_path(name))) >= 2


def test_register_is_served_without_the_hub(hub):
    registry = LangSmithPromptRegistry()
    template = PromptTemplate(name="local", template="Mine {x}", variables=["x"])
    assert registry.register(template) is None
    assert registry.get("local") == Ok(template)
    assert hub.received("GET", commit_path("local")) == []


def test_other_pulled_objects(hub):
    registry = LangSmithPromptRegistry()

    class Templated:
        template = 42  # taken unchanged

    class Plain:
        def __str__(self):
            return "plain text form"

    class Hub:
        """Stands in for the client: answers pulls with objects the hub's prompts are not."""

        pulled = iter([Templated(), Plain()])

        def pull_prompt(self, name):
            return next(self.pulled)

    registry._client = Hub()
    assert registry.get("a").value.template == 42
    assert registry.get("b") == Ok(PromptTemplate(name="b", template="plain text form"))


def test_the_key_stays_private(hub):
    check_credential_stays_private(lambda key: LangSmithPromptRegistry(api_key=key))


def test_install_message_without_the_client_library(run_python):
    out = run_python(
        """
        import sys
        sys.modules["langsmith"] = None
        from sorvex.infrastructure.prompts import LangSmithPromptRegistry
        from sorvex.infrastructure.tracing import LangSmithTracer
        for make in (LangSmithPromptRegistry, LangSmithTracer):
            try:
                make()
            except ImportError as error:
                print(error, "|", type(error.__cause__).__name__, error.__suppress_context__)
        """
    )
    assert out.splitlines() == [
        "Install 'langsmith' to use LangSmithPromptRegistry. | ModuleNotFoundError True",
        "Install 'langsmith' to use LangSmithTracer. | ModuleNotFoundError True",
    ]
