"""The adapter table as the package sees it: every line names a module the library has, the class it
defines, and the key that creates it."""

import importlib
import pathlib
import re
import sys

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

import sorvex
from sorvex.shared.registry import AdapterRegistry

from .contract_kit import check_operations

CONTRACTS = {
    "llm": "sorvex.domain.interfaces.llm.BaseLLMProvider",
    "embedder": "sorvex.domain.interfaces.embedder.BaseEmbedder",
    "vector_store": "sorvex.domain.interfaces.vector_store.VectorStoreAdapter",
    "reranker": "sorvex.domain.interfaces.reranker.BaseReranker",
    "retriever": "sorvex.domain.interfaces.retriever.BaseRetriever",
    "chunker": "sorvex.domain.interfaces.chunker.BaseChunker",
    "checkpointer": "sorvex.domain.interfaces.graph.BaseCheckpointer",
    "prompt_registry": "sorvex.domain.interfaces.prompt_registry.BasePromptRegistry",
}


def contract(category):
    module, _, name = CONTRACTS[category].rpartition(".")
    return getattr(importlib.import_module(module), name)


# Operations whose adapter documents them in its own words.
OWN_DOCS = {"TextChunker": {"chunk"}}


@pytest.mark.parametrize("line", sorvex._adapters, ids=lambda line: line[3])
def test_every_line_names_a_class_that_meets_its_contract(line):
    category, key, module, name, extra = line
    cls = getattr(importlib.import_module(module), name)
    assert cls.__module__ == module and cls.__qualname__ == name
    assert isinstance(category, str) and (extra is None or isinstance(extra, str))
    check_operations(cls, contract(category), OWN_DOCS.get(name, ()))
    if key is not None:
        assert getattr(AdapterRegistry, category)()._factories[key] is cls


def test_lines_are_unique():
    assert len({(line[2], line[3]) for line in sorvex._adapters}) == len(sorvex._adapters)
    keyed = [(line[0], line[1]) for line in sorvex._adapters if line[1] is not None]
    assert len(set(keyed)) == len(keyed)


ROOT = pathlib.Path(__file__).resolve().parents[3]


def definition_lines():
    """The lines of src/sorvex/adapters.def as (category, key, module, class, extra, pip): the table the build
    reads, with the pip name that sorvex._adapters leaves out."""
    lines = []
    for match in re.finditer(r"^SORVEX_ADAPTER\((.*)\)$", (ROOT / "src/sorvex/adapters.def").read_text(), re.M):
        package, module, name, category, key, _flags, extra, pip, _client = (f.strip() for f in match[1].split(","))
        text = [None if value == "nullptr" else value.strip('"') for value in (key, extra, pip)]
        lines.append((category, text[0], f"sorvex.infrastructure.{package}.{module}", name, text[1], text[2]))
    return lines


def pyproject():
    if sys.version_info >= (3, 11):
        import tomllib
    else:
        tomllib = pytest.importorskip("tomli")
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["project"]


def names(requirements):
    return {canonicalize_name(Requirement(r).name) for r in requirements}


def test_the_definitions_file_is_the_table_the_package_has():
    assert [line[:5] for line in definition_lines()] == list(sorvex._adapters)


@pytest.mark.parametrize("line", definition_lines(), ids=lambda line: line[3])
def test_each_lines_extra_installs_its_client_library(line):
    """The line's extra is one of the package's optional dependencies and names the library the install message
    asks for; a library without an extra is a dependency of the package itself; `all` takes every extra."""
    *_, name, extra, pip = line
    project = pyproject()
    extras = project["optional-dependencies"]
    if extra is None:
        assert pip is None or canonicalize_name(pip) in names(project["dependencies"]), name
        return
    assert pip is not None, name
    assert extra in extras, f"{name}: no extra {extra!r} in pyproject.toml"
    assert canonicalize_name(pip) in names(extras[extra]), f"{name}: extra {extra!r} does not install {pip!r}"
    assert extra in Requirement(extras["all"][0]).extras
