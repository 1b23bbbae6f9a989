"""RAG.from_config and RAG.graph: configuration files and mappings, defaults, optional sections, failures."""

import pytest

import sorvex
from sorvex import RAG
from sorvex.application.agents import RAGAgent
from sorvex.application.graph import GraphBuilder
from sorvex.domain.entities import MemoryConfig, OutputConfig, OutputMode, Query, RetrievalConfig
from sorvex.infrastructure.checkpointers import InMemoryCheckpointer
from sorvex.infrastructure.prompts import InMemoryPromptRegistry
from sorvex.infrastructure.retrievers import VectorRetriever
from sorvex.shared.errors import ConfigError, RegistryError

from .application.adapters import FakeLLM, FakeReranker, chunk, register_fakes

BASE = {
    "llm": {"type": "test-llm"},
    "embedder": {"type": "test-embedder"},
    "store": {"type": "test-store"},
}


@pytest.fixture(autouse=True)
def fakes():
    register_fakes()


def parts(agent):
    """(node names, generate stage's provider, retriever, reranker or None) of an agent from from_config."""
    nodes = agent._graph._nodes
    reranker = nodes["rerank"]._reranker if "rerank" in nodes else None
    return list(nodes), nodes["generate"]._llm, nodes["retrieve"]._retriever, reranker


def test_a_minimal_mapping_builds_the_default_agent():
    agent = RAG.from_config(dict(BASE))
    names, llm, retriever, reranker = parts(agent)
    assert type(agent) is RAGAgent and names == ["retrieve", "generate"] and reranker is None
    assert type(llm) is FakeLLM and llm.settings == {"model": "", "api_key": ""}
    assert type(retriever) is VectorRetriever
    assert retriever._embedder.settings == {"model": "", "api_key": ""}
    assert retriever._store.settings == {"collection": "default", "url": ""}
    assert type(agent._graph._nodes["generate"]._registry) is InMemoryPromptRegistry
    assert type(agent._graph._checkpointer) is InMemoryCheckpointer and agent._graph._max_steps == 200
    assert agent._graph._event_bus is None
    cfg = agent._config
    assert (cfg.name, cfg.prompt_name, cfg.memory, cfg.stream, cfg.accept_agent_input) == (
        "config-agent", "default-rag", None, False, False)  # fmt: skip
    assert cfg.retrieval == RetrievalConfig(20, 5, 0.45, 1) and cfg.output == OutputConfig(mode=OutputMode.OFF)


YAML = """
name: support
prompt: default-rag
llm: {type: test-llm, model: m1, api_key: k1}
embedder: {type: test-embedder, model: e1}
store: {type: test-store, collection: docs, url: "http://db:1"}
retrieval: {top_k: 8}
output: {mode: enforce}
memory: {max_turns_before_summary: 3}
reranker: {type: test-reranker}
"""


@pytest.mark.asyncio
async def test_a_yaml_file_builds_an_agent_that_answers(tmp_path):
    path = tmp_path / "agent.yaml"
    path.write_text(YAML)
    agent = RAG.from_config(str(path))
    names, llm, retriever, reranker = parts(agent)
    assert names == ["retrieve", "rerank", "generate"]
    assert llm.settings == {"model": "m1", "api_key": "k1"}
    assert retriever._embedder.settings == {"model": "e1", "api_key": ""}
    assert retriever._store.settings == {"collection": "docs", "url": "http://db:1"}
    assert type(reranker) is FakeReranker and reranker.settings == {"model": "", "api_key": ""}
    cfg = agent._config
    assert cfg.name == "support" and cfg.retrieval == RetrievalConfig(8, 5, 0.45, 1)
    assert cfg.output == OutputConfig(schema=None, mode=OutputMode.ENFORCE)
    assert cfg.memory == MemoryConfig("memory-summarizer-v1", 3)

    retriever._store.chunks = [chunk(1, "short"), chunk(2, "a much longer text")]
    response = await agent.ainvoke(Query(text="what?"))
    assert response.output == "the answer" and response.metadata == {}
    assert [c.id for c in response.chunks] == ["c2", "c1"]
    system, user = llm.messages[0]
    assert system["content"] == InMemoryPromptRegistry().get("default-rag").value.template


@pytest.mark.parametrize(
    "section, expected",
    [
        ({}, None),
        (None, None),
        ({"max_turns_before_summary": 3}, MemoryConfig(summary_prompt="memory-summarizer-v1", max_turns_before_summary=3)),
        ({"summary_prompt": "s"}, MemoryConfig(summary_prompt="s", max_turns_before_summary=6)),
    ],
)
def test_memory_takes_effect_only_when_it_holds_something(section, expected):
    assert RAG.from_config(dict(BASE, memory=section))._config.memory == expected


@pytest.mark.parametrize("section", [{}, None, False])
def test_an_empty_reranker_adds_no_rerank_node(section):
    assert parts(RAG.from_config(dict(BASE, reranker=section)))[0] == ["retrieve", "generate"]


@pytest.mark.parametrize("mode, expected", [(m.value, m) for m in OutputMode] + [(m, m) for m in OutputMode])
def test_output_mode_is_a_members_value_or_the_member_itself(mode, expected):
    assert RAG.from_config(dict(BASE, output={"mode": mode}))._config.output.mode is expected


@pytest.mark.parametrize("mode", ["ENFORCE", "strict", ""])
def test_an_unknown_output_mode_is_the_enumerations_value_error(mode):
    with pytest.raises(ValueError, match="is not a valid OutputMode"):
        RAG.from_config(dict(BASE, output={"mode": mode}))


@pytest.mark.parametrize(
    "config, label",
    [
        ({"llm": {"type": "nope"}}, "LLMProvider"),
        (dict(BASE, embedder={"type": "nope"}), "Embedder"),
        (dict(BASE, store={"type": "nope"}), "VectorStore"),
        (dict(BASE, reranker={"type": "nope"}), "Reranker"),
    ],
)
def test_an_unregistered_type_is_a_registry_error(config, label):
    with pytest.raises(RegistryError, match=f"^Unknown {label} 'nope'. Available: \\["):
        RAG.from_config(config)


@pytest.mark.parametrize(
    "override, setting, type_name",
    [
        ({"name": ["support"]}, "name", "list"),
        ({"prompt": 3}, "prompt", "int"),
        ({"llm": {"type": 5}}, "llm.type", "int"),
        ({"llm": {"type": "test-llm", "model": ["m"]}}, "llm.model", "list"),
        ({"llm": {"type": "test-llm", "api_key": {"k": 1}}}, "llm.api_key", "dict"),
        ({"fallback_llms": [{"type": "test-llm"}, {"type": "test-llm", "model": 1.5}]}, "fallback_llms[1].model",
         "float"),
        ({"embedder": {"type": "test-embedder", "api_key": b"k"}}, "embedder.api_key", "bytes"),
        ({"store": {"type": "test-store", "collection": 3}}, "store.collection", "int"),
        ({"store": {"type": "test-store", "url": ["http://db:1"]}}, "store.url", "list"),
        ({"output": {"mode": ["off"]}}, "output.mode", "list"),
        ({"memory": {"summary_prompt": 3}}, "memory.summary_prompt", "int"),
        ({"reranker": {"type": "test-reranker", "model": True}}, "reranker.model", "bool"),
    ],
)
def test_a_text_setting_of_another_type_is_a_config_error_naming_it(override, setting, type_name):
    with pytest.raises(ConfigError) as raised:
        RAG.from_config(dict(BASE, **override))
    assert str(raised.value) == f"RAG.from_config: '{setting}' must be a str, not {type_name}."


@pytest.mark.parametrize("word", ["off", "on", "yes"])
def test_an_unquoted_yaml_mode_read_as_a_bool_is_refused_with_a_hint_to_quote_it(tmp_path, word):
    path = tmp_path / "agent.yaml"
    path.write_text(YAML.replace("output: {mode: enforce}", f"output: {{mode: {word}}}"))
    with pytest.raises(ConfigError) as raised:
        RAG.from_config(str(path))
    assert str(raised.value) == (
        "RAG.from_config: 'output.mode' must be a str, not bool. In YAML an unquoted off, on, yes or no is a bool:"
        ' write the mode in quotes, as in mode: "off".'
    )


LEVELS = "abcdefghi"
# Nine levels of ten aliases: *i is a list of 10**9 elements built from ten shared lists, in a 400-byte file.
ALIAS_BOMB = "a: &a [x, x, x, x, x, x, x, x, x, x]\n" + "".join(
    f"{level}: &{level} [{', '.join([f'*{below}'] * 10)}]\n" for below, level in zip(LEVELS, LEVELS[1:])
)


@pytest.mark.parametrize(
    "sections, setting",
    [({"name": "*i"}, "name"), ({"llm": "{type: test-llm, model: *i}"}, "llm.model"), ({"output": "{mode: *i}"}, "output.mode")],
)
def test_an_alias_built_value_in_a_file_is_refused_by_its_type_alone(tmp_path, sections, setting):
    sections = {"llm": "{type: test-llm}", "embedder": "{type: test-embedder}", "store": "{type: test-store}",
                **sections}  # fmt: skip
    path = tmp_path / "agent.yaml"
    path.write_text(ALIAS_BOMB + "".join(f"{key}: {value}\n" for key, value in sections.items()))
    with pytest.raises(ConfigError, match=f"^RAG.from_config: '{setting}' must be a str, not list.$"):
        RAG.from_config(str(path))


@pytest.mark.parametrize("text", ["- a\n- b\n", ""])
def test_a_file_that_is_not_a_mapping_fails_at_the_first_lookup(tmp_path, text):
    path = tmp_path / "agent.yaml"
    path.write_text(text)
    with pytest.raises(AttributeError):
        RAG.from_config(str(path))


def test_unsafe_yaml_tags_are_refused(tmp_path):
    path = tmp_path / "agent.yaml"
    path.write_text("name: !!python/object/apply:os.getcwd []\n")
    with pytest.raises(Exception, match="could not determine a constructor"):
        RAG.from_config(str(path))


def test_empty_fallback_list_keeps_the_primary_provider():
    assert type(parts(RAG.from_config(dict(BASE, fallback_llms=[])))[1]) is FakeLLM


def test_fallback_providers_are_built_before_the_chain_is_looked_up():
    built = []

    class Counting(FakeLLM):
        def __init__(self, **settings):
            super().__init__(**settings)
            built.append(settings["model"])

    from sorvex.shared.registry import AdapterRegistry

    AdapterRegistry.llm().register("counting-llm", Counting)
    config = dict(BASE, llm={"type": "counting-llm", "model": "p"},
                  fallback_llms=[{"type": "counting-llm", "model": "f1"}, {"type": "counting-llm", "model": "f2"}])  # fmt: skip
    try:
        import sorvex.infrastructure.llm_providers.fallback  # noqa: F401
    except ImportError:
        with pytest.raises(ImportError):
            RAG.from_config(config)
        assert built == ["p", "f1", "f2"]
    else:
        chain = parts(RAG.from_config(config))[1]
        assert [p.settings["model"] for p in chain._providers] == ["p", "f1", "f2"]


def test_graph_returns_a_new_blank_builder_each_time():
    first, second = RAG.graph(), RAG.graph()
    assert type(first) is GraphBuilder and first is not second
    assert (first._nodes, first._edges, first._conditional_edges) == ({}, [], [])


def test_documentation_and_public_names():
    assert sorvex.__all__ == ["RAG"]
    assert RAG.from_config.__doc__ == "Build a RAGAgent from a YAML file path or a config dict."
    assert RAG.graph.__doc__ == "Return a blank GraphBuilder for full graph API access."
    assert RAG.__doc__.startswith("One-call facade that wires sensible defaults into a RAGAgent.")


def test_without_pyyaml_a_file_fails_and_a_mapping_works(run_python, tmp_path):
    path = tmp_path / "agent.yaml"
    path.write_text("name: x\n")
    out = run_python(
        f"""
        import sys
        sys.modules["yaml"] = None  # the import system then refuses it
        from sorvex import RAG
        try:
            RAG.from_config({str(path)!r})
        except ImportError as e:
            print(e, "|", type(e.__cause__).__name__)
        from sorvex.shared.registry import AdapterRegistry
        class Anything:
            def __init__(self, **kwargs):
                pass
        for category in ("llm", "embedder", "vector_store"):
            getattr(AdapterRegistry, category)().register("any", Anything)
        agent = RAG.from_config({{"llm": {{"type": "any"}}, "embedder": {{"type": "any"}}, "store": {{"type": "any"}}}})
        print(type(agent).__name__)
        """
    )
    assert out.splitlines() == [
        "Install 'pyyaml' to use RAG.from_config with a file. | ModuleNotFoundError",
        "RAGAgent",
    ]
