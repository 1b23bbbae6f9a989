"""Field reducers: how a state field combines its old and new value."""

import copy

import pytest

from sorvex.application.graph import add_messages, append, channels, extend, merge_dict, overwrite


def test_module_documentation():
    assert channels.__doc__ == (
        "Channel reducer functions for the state graph.\n"
        "Each is a pure function: (old_value, new_value) -> merged_value.\n"
        "Default reducer is `overwrite`.\n"
        "SRP: define merge semantics for state fields. No I/O, no side effects."
    )
    assert add_messages is not extend
    assert add_messages.__doc__.startswith("Convenience alias for chat-history channels.")


RESULTS = {
    "overwrite ignores the old value": (overwrite, [1], [2], [2]),
    "append adds one item": (append, [1, 2], 3, [1, 2, 3]),
    "append nests a list": (append, [1], [2, 3], [1, [2, 3]]),
    "append takes a tuple": (append, (1,), 2, [1, 2]),
    "extend": (extend, ["c1", "c2"], ["c3"], ["c1", "c2", "c3"]),
    "extend with a text adds its characters": (extend, ["x"], "ab", ["x", "a", "b"]),
    "extend with nothing new": (extend, [1], [], [1]),
    "add_messages": (add_messages, [{"role": "user"}], [{"role": "bot"}], [{"role": "user"}, {"role": "bot"}]),
    "add_messages with nothing new": (add_messages, [1], [], [1]),
    "merge_dict": (merge_dict, {"a": 1, "b": 2}, {"b": 3, "c": 4}, {"a": 1, "b": 3, "c": 4}),
}


@pytest.mark.parametrize(("reducer", "old", "new", "expected"), list(RESULTS.values()), ids=list(RESULTS))
def test_results_are_new_containers_and_the_arguments_stay(reducer, old, new, expected):
    old_before, new_before = copy.deepcopy(old), copy.deepcopy(new)

    result = reducer(old, new)

    assert result == expected and type(result) is type(expected)
    assert result is not old
    assert (result is new) == (reducer is overwrite)
    assert old == old_before and new == new_before


def test_items_are_not_copied_and_keys_keep_first_positions():
    item = {"chunk": 1}
    assert extend([item], [])[0] is item and append([], item)[0] is item
    merged = merge_dict({"a": 1, "b": 2}, {"c": 3, "b": 20})
    assert list(merged) == ["a", "b", "c"] and merged["b"] == 20


def test_reducers_take_keywords():
    assert overwrite(_old=1, new=2) == 2
    assert append(old=[], new=1) == [1]
    assert extend(old=[1], new=[2]) == add_messages(old=[1], new=[2]) == [1, 2]
    assert merge_dict(old={}, new={"k": 1}) == {"k": 1}


def broken():
    yield 1
    raise ValueError("broken source")


ERRORS = {
    "extend old not iterable": (extend, 5, [], TypeError, "Value after * must be an iterable, not int"),
    "extend new not iterable": (extend, [], None, TypeError, "Value after * must be an iterable, not NoneType"),
    "add_messages new not iterable": (add_messages, [], 1.5, TypeError, "Value after * must be an iterable, not float"),
    "append old not iterable": (append, 3, "x", TypeError, "Value after * must be an iterable, not int"),
    "iteration error passes through": (extend, [], broken(), ValueError, "broken source"),
    "merge_dict old not a mapping": (merge_dict, [("a", 1)], {}, TypeError, "'list' object is not a mapping"),
    "merge_dict new not a mapping": (merge_dict, {}, 7, TypeError, "'int' object is not a mapping"),
}


@pytest.mark.parametrize(("reducer", "old", "new", "error", "message"), list(ERRORS.values()), ids=list(ERRORS))
def test_errors(reducer, old, new, error, message):
    with pytest.raises(error) as info:
        reducer(old, new)
    assert str(info.value) == message


def test_overwrite_never_fails():
    marker = object()
    assert overwrite(object(), marker) is marker
