"""The error helpers that adapters share: Err from an exception, install messages, duplicate keywords."""

import asyncio
import json

import pytest

from sorvex import _bridge
from sorvex.shared.errors import GenerationError, RetrievalError
from sorvex.shared.result import Err, Ok


def raising(exc):
    def fn():
        raise exc

    return fn


def test_err_from_passes_a_value_through_as_ok():
    assert _bridge.err_from(lambda: 5, RetrievalError) == Ok(5)


@pytest.mark.parametrize(
    ("exc", "family", "text"),
    [
        (ValueError("disk full"), RetrievalError, "disk full"),
        (KeyError("doc-7"), GenerationError, "'doc-7'"),
        (RetrievalError("inner"), RetrievalError, "inner"),
    ],
)
def test_err_from_turns_an_ordinary_exception_into_err(exc, family, text):
    result = _bridge.err_from(raising(exc), family)
    assert isinstance(result, Err)
    assert type(result.error) is family
    assert str(result.error) == text


@pytest.mark.parametrize("exc_type", [asyncio.CancelledError, KeyboardInterrupt, SystemExit, GeneratorExit])
def test_err_from_raises_everything_else_again_unchanged(exc_type):
    exc = exc_type()
    with pytest.raises(exc_type) as info:
        _bridge.err_from(raising(exc), RetrievalError)
    assert info.value is exc


def test_import_or_explain_returns_a_present_module():
    assert _bridge.import_or_explain("json", "unused") is json


@pytest.mark.parametrize(
    ("source", "cause"),
    [
        (None, ModuleNotFoundError),
        ("import sorvex_test_absent_dependency\n", ModuleNotFoundError),
        ("raise ImportError('broken build')\n", ImportError),
    ],
    ids=["missing", "missing dependency", "failing import"],
)
def test_import_or_explain_explains_an_import_failure(tmp_path, monkeypatch, source, cause):
    if source is not None:
        (tmp_path / "sorvex_test_client.py").write_text(source)
        monkeypatch.syspath_prepend(str(tmp_path))
    message = "Install 'sorvex_test_client' to use TestProvider."
    with pytest.raises(ImportError) as info:
        _bridge.import_or_explain("sorvex_test_client", message)
    assert type(info.value) is ImportError
    assert str(info.value) == message
    assert type(info.value.__cause__) is cause


def test_import_or_explain_lets_other_errors_through(tmp_path, monkeypatch):
    (tmp_path / "sorvex_test_bad_client.py").write_text("raise ValueError('bad config')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(ValueError, match="bad config"):
        _bridge.import_or_explain("sorvex_test_bad_client", "unused")


def takes_keywords(**kwargs):
    return kwargs


def test_duplicate_keyword_reads_as_the_interpreter_says_it():
    with pytest.raises(TypeError) as native:
        takes_keywords(k=1, **{"k": 2})
    callee = f"{takes_keywords.__module__}.{takes_keywords.__qualname__}"
    with pytest.raises(TypeError) as ours:
        _bridge.raise_duplicate_keyword(callee, "k")
    assert str(ours.value) == str(native.value)
