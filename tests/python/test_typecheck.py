"""The typed usage program that mypy checks against the stubs (tests/typecheck/usage.py) also runs, and its probes
hold at run time what the stubs declare."""

import asyncio
import inspect
import re
from pathlib import Path

from sorvex.application.graph import GraphBuilder, RAGState
from sorvex.domain.entities import AgentResponse, Chunk
from sorvex.domain.interfaces import BaseChunker, BaseNode
from sorvex.shared.result import Ok

from ..typecheck import usage

STUBS = Path(__file__).resolve().parents[2] / "stubs" / "sorvex"

# The operations whose result is any object: what constructing a singleton class returns, the state that a
# checkpoint store gives back (the contract's and each store's), and the override points of the local generation
# providers: the prompt that a subclass's _format_messages makes, the runtime's model object from _load.
OPEN_RESULTS = {
    ("shared/singleton.pyi", "__call__"),
    ("domain/interfaces/graph.pyi", "aget"),
    ("infrastructure/checkpointers/memory.pyi", "aget"),
    ("infrastructure/checkpointers/redis.pyi", "aget"),
    ("infrastructure/checkpointers/sqlite.pyi", "aget"),
    *((f"infrastructure/llm_providers/{module}.pyi", step)
      for module in ("llama_cpp", "hf_pipeline") for step in ("_format_messages", "_load")),
}


def test_the_guides_override_of_a_local_provider_is_the_one_mypy_checks():
    guide = (STUBS.parents[1] / "docs" / "guide.md").read_text()
    assert inspect.getsource(usage.ChatLlamaProvider) in guide


def test_the_readmes_narrowing_of_the_output_is_the_one_mypy_checks():
    readme = (STUBS.parents[1] / "README.md").read_text()
    narrowing = re.search(r"`([^`\n]*isinstance\(response\.output, str\)[^`\n]*)`", readme)
    assert narrowing and narrowing[1] in inspect.getsource(usage.ask)


def test_the_typed_usage_program_answers_from_the_indexed_document():
    answer, sources = asyncio.run(usage.ask("What do typed stubs describe?"))
    assert answer.endswith("Question: What do typed stubs describe?")
    assert "Typed stubs describe" in answer
    assert sources and set(sources) == {"doc"}


def test_the_probed_objects_are_what_their_stubs_declare():
    seen = asyncio.run(usage.probe())
    assert "in-memory" in seen["names"] and seen["names"] == sorted(seen["names"])
    assert seen["has"] is True and isinstance(seen["own"], BaseChunker)
    for name in ("chunks", "added", "found", "search", "deleted", "retrieved", "run"):
        assert isinstance(seen[name], Ok), name
    assert seen["chunks"].value and all(isinstance(c, Chunk) for c in seen["chunks"].value)
    assert len(seen["added"].value) == len(seen["chunks"].value) == seen["cache_size"]
    assert seen["found"].value == [] and seen["deleted"].value is None
    assert [c.id for c in seen["search"].value] == [c.id for c in seen["retrieved"].value]
    assert isinstance(seen["with_score"], Chunk) and seen["with_score"].score == 0.5
    assert isinstance(seen["prompt"], str) and seen["prompt"]
    assert seen["checkpoint"] == {"turn": 1}
    assert isinstance(seen["response"], AgentResponse)
    assert seen["streamed"] and all(isinstance(s, RAGState) for s in seen["streamed"])
    assert isinstance(seen["run"].value, RAGState) and seen["run"].value.retry_count == 1
    assert isinstance(seen["blank"], GraphBuilder) and isinstance(seen["step"], BaseNode)
    assert seen["extend"] == [1, 2]


def test_the_stubs_return_any_only_where_the_result_is_any_object():
    found = set()
    for path in STUBS.rglob("*.pyi"):
        for line in path.read_text().splitlines():
            if re.search(r"-> Any\b(?!\[)", line):
                found.add((path.relative_to(STUBS).as_posix(), re.search(r"def (\w+)\(", line).group(1)))
    assert found == OPEN_RESULTS
