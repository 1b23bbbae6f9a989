"""BedrockProvider with the real aioboto3 client against the fake Bedrock runtime: a session and client per call, the
exact JSON body, the model id on the path, credentials, reply handling and the install message."""

import copy
import pickle

import pytest

from fakes.bedrock import environment, error_reply, install, invoke_path, reply
from fakes.server import Reply
from sorvex.infrastructure.llm_providers.bedrock import BedrockProvider
from sorvex.shared.errors import GenerationError
from sorvex.shared.result import Err, Ok

from ..contract_kit import route_vendor
from .contract import ProviderContract

DEFAULT = "anthropic.claude-3-5-sonnet-20241022-v2:0"
MESSAGES = [{"role": "user", "content": "Hi?"}]


@pytest.fixture(autouse=True)
def server(fake_server, monkeypatch):
    for name, value in environment(fake_server).items():
        monkeypatch.setenv(name, value)
    for name in ("AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_DEFAULT_REGION", "AWS_REGION"):
        monkeypatch.delenv(name, raising=False)
    return install(fake_server, answer="bedrock says hi")


@pytest.fixture
def provider(server):
    path = invoke_path(DEFAULT)
    return route_vendor(server, path, Reply(200, reply("late")), lambda: server.unroute("POST", path), error_reply,
                        cls=BedrockProvider, make=BedrockProvider, client="aioboto3", pip="aioboto3",
                        client_loaded="call-err", loop_clients=False, raw_call=raw_invoke)  # fmt: skip


async def raw_invoke():
    """The invocation made through aioboto3 alone, a session and client of its own."""
    import aioboto3

    async with aioboto3.Session().client("bedrock-runtime", region_name="us-east-1") as client:
        return await client.invoke_model(modelId=DEFAULT, body=b"{}", contentType="application/json")


class TestContract(ProviderContract):
    @pytest.mark.asyncio
    async def test_a_refused_stream_raises_a_generation_error_from_the_clients(self, provider):
        # The one-piece stream reports the answer's Err: the same text, and no cause.
        provider.fail("refused by the service")
        with pytest.raises(GenerationError, match="refused by the service") as raised:
            [piece async for piece in provider.make().astream(MESSAGES)]
        assert raised.value.__cause__ is None


def sent(server):
    (request,) = server.requests
    return request


def test_defaults_and_extra_keywords_are_kept():
    provider = BedrockProvider(api_key="ignored")  # as RAG.from_config builds it
    assert (provider._model, provider._region, provider._aws_access_key_id, provider._aws_secret_access_key) == (
        DEFAULT, "us-east-1", None, None)  # fmt: skip
    assert provider._kwargs == {"api_key": "ignored"}


@pytest.mark.parametrize("dump", [pickle.dumps, copy.deepcopy])
def test_pickling_refuses_without_showing_the_credentials(dump):
    provider = BedrockProvider(aws_access_key_id="AKIA-ID-7", aws_secret_access_key="secret-key-7")
    with pytest.raises(TypeError, match=r"^cannot pickle 'BedrockProvider' object: it holds credentials$") as caught:
        dump(provider)
    assert "AKIA-ID-7" not in str(caught.value) and "secret-key-7" not in str(caught.value)
    assert copy.copy(provider)._aws_secret_access_key == "secret-key-7"  # a shallow copy stays possible


@pytest.mark.asyncio
async def test_the_model_id_goes_on_the_path_with_its_colon_escaped(server):
    assert await BedrockProvider().ainvoke(MESSAGES) == Ok("bedrock says hi")
    request = sent(server)
    assert request.path == invoke_path(DEFAULT)
    assert request.raw_path == "/model/anthropic.claude-3-5-sonnet-20241022-v2%3A0/invoke"
    assert request.headers["content-type"] == "application/json" and request.headers["accept"] == "application/json"

    class Haiku(BedrockProvider):
        DEFAULT_MODEL = "anthropic.claude-3-haiku"

    server.reset()
    await Haiku().ainvoke(MESSAGES)
    assert sent(server).path == "/model/anthropic.claude-3-haiku/invoke"


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "messages, body",
    [
        (
            [{"role": "system", "content": "A"}, {"role": "user", "content": "Q", "name": "x"},
             {"role": "system", "content": "B"}],
            '{"anthropic_version": "bedrock-2023-05-31", "max_tokens": 4096, '
            '"messages": [{"role": "user", "content": "Q"}], "system": "B"}',
        ),
        (
            [{"role": "system", "content": "A"}, {"role": "system"}, {"role": "assistant", "content": "Gr\u00fc\u00df \U0001f600"}],
            '{"anthropic_version": "bedrock-2023-05-31", "max_tokens": 4096, '
            '"messages": [{"role": "assistant", "content": "Gr\\u00fc\\u00df \\ud83d\\ude00"}]}',
        ),
        ([], '{"anthropic_version": "bedrock-2023-05-31", "max_tokens": 4096, "messages": []}'),
    ],
    ids=["last-system-wins", "empty-last-system-and-escapes", "empty-list"],
)  # fmt: skip
async def test_the_exact_body(server, messages, body):
    provider = BedrockProvider()
    assert provider._build_body(messages) == body
    await provider.ainvoke(messages)
    assert sent(server).body == body.encode()


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "given, header",
    [({}, "AKIDFAKE"), ({"aws_access_key_id": "AKIDGIVEN", "aws_secret_access_key": "s"}, "AKIDGIVEN")],
)
async def test_credentials_given_or_found_by_the_library(server, given, header):
    provider = BedrockProvider(region="eu-west-1", **given)
    await provider.ainvoke(MESSAGES)
    authorization = sent(server).headers["authorization"]
    assert f"Credential={header}/" in authorization and "/eu-west-1/bedrock/" in authorization


@pytest.mark.asyncio
async def test_a_session_and_client_per_call(server):
    provider = BedrockProvider()
    sessions = []
    original = type(provider)._get_session

    class Counting(BedrockProvider):
        def _get_session(self):
            session = original(self)
            sessions.append(session)
            return session

    counting = Counting()
    await counting.ainvoke(MESSAGES)
    assert [p async for p in counting.astream(MESSAGES)] == ["bedrock says hi"]
    assert len(sessions) == 2 and sessions[0] is not sessions[1]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "answer, expected",
    [
        (Reply(200, reply(None)), "list index out of range"),
        (Reply(200, reply("")), Ok("")),
        (Reply(200, body=b"not json"), "Expecting value: line 1 column 1 (char 0)"),
        (Reply(200, {"no": "content"}), "'content'"),
    ],
    ids=["empty-content", "empty-text", "not-json", "no-content-member"],
)
async def test_replies_become_results_and_one_piece_streams(server, answer, expected):
    path = invoke_path(DEFAULT)
    server.script("POST", path, answer, answer)
    provider = BedrockProvider()
    result = await provider.ainvoke(MESSAGES)
    if isinstance(expected, str):
        assert type(result) is Err and type(result.error) is GenerationError and str(result.error) == expected
    else:
        assert result == expected
    if type(result) is Ok:
        assert [p async for p in provider.astream(MESSAGES)] == [result.value]
    else:
        with pytest.raises(GenerationError) as caught:
            [p async for p in provider.astream(MESSAGES)]
        assert str(caught.value) == str(result.error) and caught.value.__cause__ is None


@pytest.mark.asyncio
async def test_a_message_without_content_fails_before_anything_is_sent(server):
    result = await BedrockProvider().ainvoke([{"role": "user"}])
    assert type(result) is Err and str(result.error) == "'content'"
    assert server.requests == []


def test_install_message_shows_at_the_first_request(run_python):
    out = run_python(
        """
        import asyncio, sys
        sys.modules["aioboto3"] = None
        from sorvex.shared.registry import AdapterRegistry
        provider = AdapterRegistry.llm().create("bedrock", model="", api_key="")

        async def main():
            result = await provider.ainvoke([{"role": "user", "content": "x"}])
            print(type(result).__name__, "|", result.error)
            try:
                [p async for p in provider.astream([])]
            except Exception as error:
                print(type(error).__name__, "|", error)

        asyncio.run(main())
        """
    )
    assert out.splitlines() == [
        "Err | Install 'aioboto3' to use BedrockProvider.",
        "GenerationError | Install 'aioboto3' to use BedrockProvider.",
    ]
