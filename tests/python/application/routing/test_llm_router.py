import pytest

from sorvex.application.graph import END, START, GraphBuilder
from sorvex.application.routing import BaseRouter, LLMRouter
from sorvex.domain.interfaces.graph import BaseRouter as ContractRouter
from sorvex.shared.errors import GenerationError
from sorvex.shared.result import Err, Ok

from ..stages.kit import FakeLLM, make_state

KEYS = ["retrieve", "answer"]


def user_lines(llm):
    ((args, kwargs),) = llm.calls
    assert kwargs == {}
    ((system, user),) = args
    assert list(system) == ["role", "content"] and list(user) == ["role", "content"]
    assert system["role"] == "system" and user["role"] == "user"
    return user["content"].split("\n")


@pytest.mark.parametrize(
    ("reply", "key"),
    [
        (Ok(" 'answer' "), "answer"),
        (Ok("\t\"'answer'\"\r\n"), "answer"),
        (Ok("\u2003answer\u3000\x0b"), "answer"),
        (Ok("retrieve"), "retrieve"),
        (Ok("answer."), "retrieve"),
        (Ok("Answer"), "retrieve"),
        (Ok("' answer '"), "retrieve"),
        (Err(GenerationError("down")), "retrieve"),
        ("neither variant", "retrieve"),
    ],
)
@pytest.mark.asyncio
async def test_reply_cleaning(reply, key):
    llm = FakeLLM(reply)
    assert await LLMRouter(llm, "Pick a route.", KEYS).route(make_state()) == key
    assert len(llm.calls) == 1


@pytest.mark.asyncio
async def test_request_is_a_system_and_a_user_message():
    llm = FakeLLM(Ok("answer"))
    await LLMRouter(llm=llm, system_prompt="Pick a route.", valid_keys=KEYS).route(make_state())
    ((args, _),) = llm.calls
    assert args[0][0] == {"role": "system", "content": "Pick a route."}
    assert user_lines(llm) == [
        "Given the query: 'What is RAG?'",
        "Respond with exactly one of these routing keys: 'retrieve', 'answer'.",
        "Output only the key, nothing else.",
    ]


@pytest.mark.parametrize(
    ("text", "quoted"),
    [
        ("it's", '"it\'s"'),
        ("say \"hi\", it's", "'say \"hi\", it\\'s'"),
        ("two\nlines\tand \\ slash", "'two\\nlines\\tand \\\\ slash'"),
        ("caf\u00e9 \u2028 \x07 \U0010ffff", "'caf\u00e9 \\u2028 \\x07 \\U0010ffff'"),
    ],
)
@pytest.mark.asyncio
async def test_the_query_is_quoted_as_the_interpreter_quotes_text(text, quoted):
    llm = FakeLLM(Ok("answer"))
    await LLMRouter(llm, "s", KEYS).route(make_state(text=text))
    lines = user_lines(llm)
    assert len(lines) == 3 and lines[0] == "Given the query: " + quoted == "Given the query: " + repr(text)


@pytest.mark.asyncio
async def test_a_state_without_query_context_sends_its_text_form():
    llm = FakeLLM(Ok("answer"))
    state = {"question": "why?"}
    await LLMRouter(llm, "s", KEYS).route(state)
    assert user_lines(llm)[0] == "Given the query: " + repr(str(state))


@pytest.mark.asyncio
async def test_keys_are_read_on_every_call():
    keys = ["only"]
    llm = FakeLLM(Ok("other"))
    router = LLMRouter(llm, "s", keys)
    assert await router.route(make_state()) == "only"
    keys.insert(0, "other")
    assert await router.route(make_state()) == "other"
    assert len(llm.calls) == 2


@pytest.mark.asyncio
async def test_an_empty_key_list_asks_then_fails():
    llm = FakeLLM(Ok("anything"))
    with pytest.raises(IndexError):
        await LLMRouter(llm, "s", []).route(make_state())
    assert user_lines(llm)[1] == "Respond with exactly one of these routing keys: ."


@pytest.mark.asyncio
async def test_routes_a_conditional_edge():
    class Visit:
        def __init__(self, name):
            self.name = name

        async def run(self, state):
            state.extra.setdefault("visited", []).append(self.name)
            return state

    graph = (
        GraphBuilder()
        .add_node("decide", Visit("decide"))
        .add_node("retrieve", Visit("retrieve"))
        .add_node("answer", Visit("answer"))
        .add_edge(START, "decide")
        .add_conditional_edges("decide", LLMRouter(FakeLLM(Ok("answer")), "s", KEYS), {k: k for k in KEYS})
        .add_edge("retrieve", END)
        .add_edge("answer", END)
        .compile()
    )
    result = await graph.ainvoke(make_state())
    assert result.value.extra["visited"] == ["decide", "answer"]


def test_package_names_and_the_base_module(run_python):
    import sorvex.application.routing as routing

    assert routing.__all__ == ["BaseRouter", "LLMRouter"]
    assert BaseRouter is ContractRouter and issubclass(LLMRouter, ContractRouter)
    out = run_python(
        """
        import sys
        import sorvex.application.routing
        print("sorvex.application.routing.base" in sys.modules)
        from sorvex.application.routing import base
        from sorvex.domain.interfaces import BaseRouter
        print(base.__all__ == ["BaseRouter"] and base.BaseRouter is BaseRouter)
        """
    )
    assert out.split() == ["False", "True"]
