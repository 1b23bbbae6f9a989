"""Ok and Err: immutable one-field records told apart by class, and the Result alias for annotations."""

import copy
import dataclasses
import pickle
import typing

import pytest

from sorvex.shared.errors import GenerationError, RegistryError
from sorvex.shared.result import E, Err, Ok, Result, T

VARIANTS = [(Ok, "value"), (Err, "error")]


def branch(result):
    """The way the library's callers branch on an outcome."""
    match result:
        case Ok(value):
            return "ok", value
        case Err(error):
            return "err", error


@pytest.mark.parametrize("content", [0, "", [], None, {}, False])
def test_falsy_content_is_still_a_success(content):
    kind, bound = branch(Ok(content))
    assert kind == "ok"
    assert bound is content


@pytest.mark.parametrize("content", [RegistryError("gone"), None, 0, Ok(1)])
def test_every_err_takes_the_err_arm(content):
    assert branch(Err(content)) == ("err", content)


def test_keyword_patterns_capture_by_field_name():
    match Ok(3):
        case Ok(value=v):
            assert v == 3
    match Err("x"):
        case Err(error=e):
            assert e == "x"


@pytest.mark.parametrize(
    ("left", "right", "equal"),
    [
        (Ok(1), Ok(1), True),
        (Err(1), Err(1), True),
        (Ok(1), Err(1), False),
        (Ok(1), 1, False),
        (Err(1), 1, False),
        (Ok([1, 2]), Ok([1, 2]), True),
        (Ok(None), Ok(0), False),
    ],
)
def test_equality_is_by_class_and_content(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is not equal


@pytest.mark.parametrize(("cls", "field"), VARIANTS)
def test_hash_is_that_of_the_one_element_tuple(cls, field):
    assert hash(cls("a")) == hash(("a",)) == hash(cls("a"))
    assert {cls("a"): 1}[cls("a")] == 1


@pytest.mark.parametrize(("cls", "field"), VARIANTS)
def test_unhashable_content_fails_only_when_hashed(cls, field):
    with pytest.raises(TypeError):
        hash(cls([1]))
    assert cls([1]) == cls([1])


def test_no_ordering():
    with pytest.raises(TypeError):
        Ok(1) < Ok(2)  # noqa: B015


@pytest.mark.parametrize(("cls", "field"), VARIANTS)
@pytest.mark.parametrize("change", ["set", "delete"])
def test_frozen(cls, field, change):
    result = cls("old")
    with pytest.raises(dataclasses.FrozenInstanceError):
        if change == "set":
            setattr(result, field, "new")
        else:
            delattr(result, field)
    assert getattr(result, field) == "old"


@pytest.mark.parametrize(("cls", "field"), VARIANTS)
@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((), "missing 1 required positional argument"),
        ((1, 2), "takes 2 positional arguments but 3 were given"),
    ],
)
def test_construction_takes_exactly_one_argument(cls, field, args, message):
    with pytest.raises(TypeError, match=message):
        cls(*args)


@pytest.mark.parametrize(("cls", "field"), VARIANTS)
def test_keyword_construction_equals_positional(cls, field):
    assert cls(**{field: 7}) == cls(7)
    assert [f.name for f in dataclasses.fields(cls)] == [field]
    assert cls.__match_args__ == (field,)


@pytest.mark.parametrize(
    ("result", "text"),
    [
        (Ok(1), "Ok(value=1)"),
        (Ok("a"), "Ok(value='a')"),
        (Err(GenerationError("timeout")), "Err(error=GenerationError('timeout'))"),
        (Ok(None), "Ok(value=None)"),
    ],
)
def test_text_form(result, text):
    assert repr(result) == text


@pytest.mark.parametrize("result", [Ok([1, {"a": 2}]), Err(RegistryError("boom")), Ok(None), Ok(Err(0))])
def test_pickle_and_deepcopy_round_trip(result):
    for copied in (pickle.loads(pickle.dumps(result)), copy.deepcopy(result)):
        assert type(copied) is type(result)
        assert repr(copied) == repr(result)
    shared = Ok([1])
    assert copy.deepcopy(shared).value is not shared.value


def test_variants_share_no_base_but_their_generic_marker():
    assert Ok.__orig_bases__ == (typing.Generic[T],)
    assert Err.__orig_bases__ == (typing.Generic[E],)
    assert not issubclass(Ok, Err) and not issubclass(Err, Ok)
    for name in ("is_ok", "unwrap", "map"):
        assert not hasattr(Ok, name) and not hasattr(Err, name)


@pytest.mark.parametrize("var", [T, E])
def test_type_variables_are_plain(var):
    assert var.__bound__ is None
    assert var.__constraints__ == ()
    assert not var.__covariant__ and not var.__contravariant__


def test_result_alias_fills_t_then_e():
    assert typing.get_args(Result[str, GenerationError]) == (Ok[str], Err[GenerationError])
    assert Result[str, GenerationError] == typing.Union[Ok[str], Err[GenerationError]]
    assert typing.get_args(Ok[int]) == (int,)
