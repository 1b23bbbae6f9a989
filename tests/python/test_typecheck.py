"""The typed usage program that mypy checks against the stubs (tests/typecheck/usage.py) also runs."""

import asyncio

from ..typecheck import usage


def test_the_typed_usage_program_answers_from_the_indexed_document():
    answer, sources = asyncio.run(usage.ask("What do typed stubs describe?"))
    assert answer.endswith("Question: What do typed stubs describe?")
    assert "Typed stubs describe" in answer
    assert sources and set(sources) == {"doc"}
