"""PromptTemplate.format: keyword values only, filled in by the template's own brace formatting."""

import pytest

from sorvex.domain.entities.prompt import PromptTemplate


@pytest.mark.parametrize(
    "template, values, expected",
    [
        ("Hello {name}!", {"name": "Ada"}, "Hello Ada!"),
        ("Hello {name}!", {"name": "Ada", "unused": 1}, "Hello Ada!"),
        ("No placeholders.", {}, "No placeholders."),
        ("A {{literal}} brace", {}, "A {literal} brace"),
        ("{score:.2f}", {"score": 0.5}, "0.50"),
        ("{count} items", {"count": 3}, "3 items"),
        ("{text!r}", {"text": "a"}, "'a'"),
        ("{user[name]} / {number.real}", {"user": {"name": "Ada"}, "number": 7}, "Ada / 7"),
    ],
)
def test_format_fills_placeholders_from_keyword_values(template, values, expected):
    prompt = PromptTemplate("p", template)
    assert prompt.format(**values) == expected
    assert prompt.template == template and prompt.variables == []


@pytest.mark.parametrize(
    "template, values, error",
    [
        ("Hello {name}", {}, KeyError),
        ("Hello {name}", {"other": 1}, KeyError),
        ("Hello {}", {"name": "Ada"}, IndexError),
        ("Item {0}", {"name": "Ada"}, IndexError),
        ("closing } alone", {}, ValueError),
        ("opening { alone", {}, ValueError),
    ],
)
def test_errors_of_the_brace_formatting_reach_the_caller(template, values, error):
    with pytest.raises(error):
        PromptTemplate("p", template).format(**values)


@pytest.mark.parametrize("variables", [[], ["other"]])
def test_declared_variables_play_no_part(variables):
    with pytest.raises(KeyError, match="'name'"):
        PromptTemplate("p", "Hello {name}", variables).format()
    assert PromptTemplate("p", "{name}", variables).format(name="x") == "x"


def test_format_takes_no_positional_values():
    with pytest.raises(TypeError):
        PromptTemplate("p", "Hello {}").format("Ada")


class Recorder:
    """A template object of another kind: it answers format with what it was given."""

    def format(self, *args, **kwargs):
        return ("formatted", args, kwargs)


def test_format_hands_the_keyword_values_to_the_templates_own_format():
    assert PromptTemplate("p", Recorder()).format(a=1, b="x") == ("formatted", (), {"a": 1, "b": "x"})
    with pytest.raises(AttributeError):
        PromptTemplate("p", None).format()
