import pytest

from sorvex.application.graph import END, START
from sorvex.application.pipeline import PipelineBuilder
from sorvex.application.stages import RerankerStage, RetrieverStage
from sorvex.shared.errors import GraphConfigError
from sorvex.shared.events import NodeStarted, PipelineEventBus

from ..graph.kit import Store, Visit


def labels(builder):
    return [label for label, _ in builder._stages]


def test_chain_of_stages():
    stages = [Visit("r"), Visit("k"), Visit("g")]
    builder = PipelineBuilder()
    for name, stage in zip(["retrieve", "rerank", "generate"], stages):
        assert builder.add_stage(stage, name) is builder
    graph = builder.build()
    assert graph._nodes == dict(zip(["retrieve", "rerank", "generate"], stages))
    assert graph._normal == {START: "retrieve", "retrieve": "rerank", "rerank": "generate", "generate": END}
    assert graph._max_steps == 200


@pytest.mark.asyncio
async def test_build_passes_its_arguments_to_the_compile_step():
    store, bus, started = Store(), PipelineEventBus(), []
    bus.subscribe(NodeStarted, lambda event: started.append(event.node_name))
    graph = PipelineBuilder().add_stage(Visit("a"), "a").build(checkpointer=store, max_steps=7, event_bus=bus)
    assert graph._checkpointer is store and graph._max_steps == 7
    assert (await graph.ainvoke([], thread_id="t")).value == ["a"]
    assert started == ["a"] and store.data == {"t": ["a"]}


@pytest.mark.asyncio
async def test_an_empty_builder_runs_no_node():
    graph = PipelineBuilder().build()
    assert graph._nodes == {} and graph._normal == {}
    assert (await graph.ainvoke(["untouched"])).value == ["untouched"]


@pytest.mark.parametrize("max_steps", [0, -1])
def test_max_steps_below_one(max_steps):
    with pytest.raises(GraphConfigError, match=r"^max_steps must be >= 1\.$"):
        PipelineBuilder().build(max_steps=max_steps)


@pytest.mark.parametrize("label", [START, END])
def test_a_reserved_label_fails_at_build(label):
    builder = PipelineBuilder().add_stage(Visit("x"), label)
    with pytest.raises(GraphConfigError) as raised:
        builder.build()
    assert str(raised.value) == f"'{label}' is reserved and cannot be used as a node name."
    assert labels(builder) == [label]


def test_labels_default_to_the_class_name():
    retriever = RetrieverStage(None)
    builder = PipelineBuilder().add_stage(retriever).add_stage(Visit("v"), "").add_stage(Visit("w"), None)
    assert labels(builder) == ["RetrieverStage", "Visit", "Visit"]


def test_retrieval_preset_appends_after_earlier_entries():
    retriever, reranker = RetrieverStage(None), RerankerStage(None)
    builder = PipelineBuilder().add_stage(Visit("first"), "first")
    assert builder.retrieval_preset(retriever, config={"ignored": True}) is builder
    builder.retrieval_preset(retriever, reranker=reranker)
    assert builder._stages == [
        ("first", builder._stages[0][1]),
        ("RetrieverStage", retriever),
        ("RetrieverStage", retriever),
        ("RerankerStage", reranker),
    ]


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "labels, ran",
    [
        (["a", "b", "a"], ["third"]),  # a is the third stage; a's last plain edge leads to END
        (["a", "a"], ["second"]),
    ],
)
async def test_a_repeated_label_keeps_the_last_stage_and_last_edge(labels, ran):
    builder = PipelineBuilder()
    for label, stage in zip(labels, ["first", "second", "third"]):
        builder.add_stage(Visit(stage), label)
    graph = builder.build()
    assert sorted(graph._nodes) == sorted(set(labels))
    assert (await graph.ainvoke([])).value == ran


@pytest.mark.asyncio
async def test_builds_are_independent():
    builder = PipelineBuilder().add_stage(Visit("a"), "a")
    first = builder.build()
    builder.add_stage(Visit("b"), "b")
    second = builder.build()
    assert (await first.ainvoke([])).value == ["a"]
    assert (await second.ainvoke([])).value == ["a", "b"]
    assert first._nodes["a"] is second._nodes["a"]


@pytest.mark.asyncio
async def test_retrieve_rerank_generate_run_end_to_end():
    from sorvex.application.stages import GeneratorStage
    from sorvex.shared.result import Ok

    from ..stages.kit import FakeLLM, FakeReranker, FakeRetriever, chunk, make_state

    found = [chunk("a", "alpha", 0.1), chunk("b", "beta", 0.2)]
    kept = [chunk("b", "beta", 0.8)]
    llm = FakeLLM(Ok("beta it is"))
    graph = (
        PipelineBuilder()
        .retrieval_preset(RetrieverStage(FakeRetriever(Ok(found))), RerankerStage(FakeReranker(Ok(kept))))
        .add_stage(GeneratorStage(llm=llm), "generate")
        .build()
    )
    state = make_state()
    result = await graph.ainvoke(state)
    assert result.value is state
    assert state.chunks is kept and state.reranker_scores == {"b": 0.8} and state.answer == "beta it is"
    assert llm.calls[0][0][0][-1]["content"] == "Context:\nbeta\n\nQuestion: What is RAG?"
