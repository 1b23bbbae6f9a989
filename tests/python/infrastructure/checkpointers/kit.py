"""States for the durable stores' tests."""

from sorvex.application.graph import RAGState
from sorvex.domain.entities import AgentConfig, Chunk, Query, QueryContext


def rag_state(text="what is sorvex?", chunks=3):
    state = RAGState(
        query_context=QueryContext(query=Query(text=text), session_id="s-1"),
        agent_config=AgentConfig(name="agent", prompt_name="rag-v1"),
    )
    state.chunks = [Chunk(id=f"c{i}", content=f"chunk {i} " * 10, document_id="d", score=0.5) for i in range(chunks)]
    state.answer = "an answer"
    return state


async def live_stream():
    yield "token"


async def check_live_stream_is_left_out(store):
    """A state holding a live stream is stored without it; the live state keeps its stream."""
    state = rag_state()
    state.stream_gen = stream = live_stream()
    await store.aput("t", state)
    assert state.stream_gen is stream
    got = await store.aget("t")
    assert got.stream_gen is None
    got.stream_gen = stream
    assert got == state
    await stream.aclose()
