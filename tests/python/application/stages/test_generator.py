import json

import pytest
from pydantic import BaseModel

from sorvex.application.stages import GeneratorStage
from sorvex.domain.entities import OutputConfig, OutputMode
from sorvex.shared.errors import GenerationError
from sorvex.shared.events import PipelineWarning
from sorvex.shared.result import Err, Ok

from .kit import FakeLLM, Registry, chunk, make_state

DEFAULT_PROMPT = "You are a helpful assistant. Answer the question using the provided context."


class Answer(BaseModel):
    title: str
    score: int


def sent_messages(llm):
    ((args, kwargs),) = llm.calls
    assert kwargs == {}
    (messages,) = args
    return messages


@pytest.mark.asyncio
async def test_message_list_carries_prompt_history_context_and_question():
    history = [{"role": "user", "content": "Hi"}, {"role": "assistant", "content": "Hello"}]
    llm = FakeLLM(Ok("RAG is retrieval plus generation."))
    state = make_state(history=history)
    state.chunks = [chunk("1", "first text"), chunk("2", "second text")]

    assert await GeneratorStage(llm).run(state) is state
    messages = sent_messages(llm)
    assert messages == [
        {"role": "system", "content": DEFAULT_PROMPT},
        history[0],
        history[1],
        {"role": "user", "content": "Context:\nfirst text\n\nsecond text\n\nQuestion: What is RAG?"},
    ]
    assert messages[1] is history[0] and messages[2] is history[1]
    assert [list(m) for m in messages] == [["role", "content"]] * 4
    assert state.answer == "RAG is retrieval plus generation." and state.warnings == []


@pytest.mark.parametrize(
    ("contents", "user"),
    [([], "Context:\n\n\nQuestion: q"), (["only"], "Context:\nonly\n\nQuestion: q")],
)
@pytest.mark.asyncio
async def test_user_message_with_few_chunks(contents, user):
    llm = FakeLLM(Ok("a"))
    state = make_state(text="q")
    state.chunks = [chunk(str(i), c) for i, c in enumerate(contents)]
    await GeneratorStage(llm).run(state)
    assert sent_messages(llm) == [{"role": "system", "content": DEFAULT_PROMPT}, {"role": "user", "content": user}]


@pytest.mark.parametrize(
    ("registry", "system"),
    [
        (Registry(rag="Use {{braces}} literally."), "Use {braces} literally."),
        (Registry(other="never used"), DEFAULT_PROMPT),
        (None, DEFAULT_PROMPT),
    ],
)
@pytest.mark.asyncio
async def test_system_prompt_comes_from_the_registry_or_the_default(registry, system):
    llm = FakeLLM(Ok("a"))
    state = await GeneratorStage(llm=llm, registry=registry).run(make_state())
    assert sent_messages(llm)[0] == {"role": "system", "content": system}
    assert state.warnings == []


@pytest.mark.asyncio
async def test_a_template_with_a_placeholder_fails_the_run():
    llm = FakeLLM(Ok("a"))
    with pytest.raises(KeyError):
        await GeneratorStage(llm, Registry(rag="Hello {name}")).run(make_state())
    assert llm.calls == []


@pytest.mark.asyncio
async def test_err_warns_and_keeps_the_answer():
    state = await GeneratorStage(FakeLLM(Err(GenerationError("boom")))).run(make_state())
    assert state.answer is None
    assert state.warnings == [PipelineWarning(message="Generation failed: boom", stage="GeneratorStage")]


def parse_error(text):
    try:
        Answer(**json.loads(text))
    except Exception as error:  # the interpreter's and the schema's own texts
        return "Structured parsing failed: " + str(error)
    raise AssertionError("expected a failure")


GOOD = '  {"title": "RAG", "score": 3}\n'


@pytest.mark.parametrize(
    ("mode", "reply", "structured", "warning"),
    [
        (OutputMode.ENFORCE, GOOD, Answer(title="RAG", score=3), None),
        (OutputMode.BEST_EFFORT, GOOD, Answer(title="RAG", score=3), None),
        (OutputMode.OFF, GOOD, None, None),
        (OutputMode.ENFORCE, "```json\n{}\n```", None, "bad json"),
        (OutputMode.BEST_EFFORT, "not json", None, None),
        (OutputMode.ENFORCE, "[1, 2]", None, parse_error("[1, 2]")),
        (OutputMode.ENFORCE, '{"title": "RAG"}', None, parse_error('{"title": "RAG"}')),
        ("enforce", "not json", None, None),
    ],
)
@pytest.mark.asyncio
async def test_structured_output(mode, reply, structured, warning):
    state = make_state(output=OutputConfig(schema=Answer, mode=mode))
    await GeneratorStage(FakeLLM(Ok(reply))).run(state)
    assert state.answer == reply
    assert state.structured_answer == structured
    if warning is None:
        assert state.warnings == []
    else:
        (recorded,) = state.warnings
        assert recorded.stage == "GeneratorStage"
        assert recorded.message.startswith("Structured parsing failed: ")
        if warning != "bad json":
            assert recorded.message == warning


@pytest.mark.asyncio
async def test_without_a_schema_nothing_is_parsed():
    state = await GeneratorStage(FakeLLM(Ok(GOOD))).run(make_state(output=OutputConfig(mode=OutputMode.ENFORCE)))
    assert state.structured_answer is None and state.warnings == []


@pytest.mark.asyncio
async def test_streaming_stores_an_unstarted_stream():
    llm = FakeLLM(Ok("never"), tokens=["RAG ", "is ", "neat"])
    state = make_state(stream=True, output=OutputConfig(schema=Answer, mode=OutputMode.ENFORCE))
    state.chunks = [chunk("1", "text")]

    assert await GeneratorStage(llm, Registry(rag="Be brief.")).run(state) is state
    assert llm.requests == 0
    assert state.answer is None and state.structured_answer is None and state.warnings == []
    assert sent_messages(llm)[0] == {"role": "system", "content": "Be brief."}
    assert [token async for token in state.stream_gen] == ["RAG ", "is ", "neat"]
    assert llm.requests == 1
