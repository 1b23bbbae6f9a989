"""Configuration records: OutputMode as an enumeration, the nested defaults of AgentConfig and the
structured-output schema."""

import enum
import pickle

import pytest
from pydantic import BaseModel

import sorvex.domain
from sorvex.domain.entities.config import AgentConfig, OutputConfig, OutputMode, RetrievalConfig


def test_output_mode_is_an_enumeration_of_three_members_that_are_not_texts():
    assert issubclass(OutputMode, enum.Enum) and OutputMode.__bases__ == (enum.Enum,)
    assert OutputMode.__module__ == "sorvex.domain.entities.config" and OutputMode.__doc__ is None
    assert [(m.name, m.value) for m in OutputMode] == [
        ("OFF", "off"),
        ("ENFORCE", "enforce"),
        ("BEST_EFFORT", "best_effort"),
    ]
    assert all(not isinstance(member, str) for member in OutputMode)


@pytest.mark.parametrize(
    "member, value",
    [(OutputMode.OFF, "off"), (OutputMode.ENFORCE, "enforce"), (OutputMode.BEST_EFFORT, "best_effort")],
)
def test_output_mode_lookup_by_value_and_by_name(member, value):
    assert OutputMode(value) is member
    assert OutputMode[member.name] is member
    assert member != value
    assert {member: "key"}[OutputMode(value)] == "key"
    assert pickle.loads(pickle.dumps(member)) is member


@pytest.mark.parametrize("value", ["ENFORCE", "Off", "", None, 0])
def test_output_mode_called_with_anything_but_a_value_is_a_value_error(value):
    with pytest.raises(ValueError):
        OutputMode(value)


@pytest.mark.parametrize("name", ["enforce", "best_effort", "NONE"])
def test_output_mode_indexed_by_anything_but_a_name_is_a_key_error(name):
    with pytest.raises(KeyError):
        OutputMode[name]


def test_output_mode_is_the_same_object_wherever_it_is_reached():
    assert sorvex.domain.OutputMode is sorvex.domain.entities.OutputMode is OutputMode
    assert OutputConfig().mode is OutputMode.OFF


def test_agent_config_without_nested_records_gets_new_ones_with_their_defaults():
    first, second = AgentConfig("a", "p"), AgentConfig("b", "p")
    assert first.retrieval == RetrievalConfig(20, 5, 0.45, 1)
    assert first.output == OutputConfig(None, OutputMode.OFF)
    first.retrieval.top_k = 8
    first.output.mode = OutputMode.ENFORCE
    assert second.retrieval.top_k == 20 and second.output.mode is OutputMode.OFF


def test_one_retrieval_config_passed_to_two_agents_is_shared():
    shared = RetrievalConfig()
    first, second = AgentConfig("a", "p", retrieval=shared), AgentConfig("b", "p", shared)
    first.retrieval.top_k = 8
    assert second.retrieval.top_k == 8 and second.retrieval is shared


def test_agent_config_needs_a_prompt_name():
    with pytest.raises(TypeError, match="'prompt_name'"):
        AgentConfig(name="agent")


def test_output_config_stores_the_schema_class_itself():
    class Answer(BaseModel):
        text: str

    config = OutputConfig(Answer)
    assert config.schema is Answer and config.mode is OutputMode.OFF
