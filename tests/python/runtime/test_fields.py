"""The library's C++ reads of record fields give what `getattr` gives, whatever the class does later.

Each reading site remembers the last class it proved plain; these tests change the class under it (a property
added to the class after the site has read it, a field missing from the instance, a subclass that answers from
the class) and check that RetrieverStage passes on exactly what Python would read.
"""

import asyncio

import pytest

from sorvex.application.graph import RAGState
from sorvex.application.stages import RetrieverStage
from sorvex.shared.result import Ok

from ..application.stages.kit import FakeRetriever, make_state


def retrieved_with(state):
    retriever = FakeRetriever(Ok([]))
    asyncio.run(RetrieverStage(retriever=retriever).run(state))
    return retriever.calls[-1][1]


def test_a_property_added_after_reading_wins():
    class State(RAGState):
        pass

    state = State(**vars(make_state()))
    state.metadata_filter = "from the instance"
    for _ in range(3):  # the site has learned State
        assert retrieved_with(state)["metadata_filter"] == "from the instance"
    State.metadata_filter = property(lambda self: "from the property")  # a data descriptor now shadows the dict
    assert retrieved_with(state)["metadata_filter"] == "from the property"
    del State.metadata_filter
    assert retrieved_with(state)["metadata_filter"] == "from the instance"


def test_a_name_missing_from_the_instance_reads_as_getattr_does():
    class State(RAGState):
        metadata_filter = "class default"

    state = State(**vars(make_state()))
    retrieved_with(state)
    del state.__dict__["metadata_filter"]
    assert retrieved_with(state)["metadata_filter"] == "class default"
    del State.metadata_filter  # now the dataclass default on RAGState answers
    assert retrieved_with(state)["metadata_filter"] is None is state.metadata_filter


def test_a_plain_class_without_the_field_raises_getattrs_error():
    class Bare:
        pass

    with pytest.raises(AttributeError, match="'Bare' object has no attribute 'query_context'"):
        retrieved_with(Bare())


def test_a_class_with_its_own_getattribute_is_asked():
    class State(RAGState):
        def __getattribute__(self, name):
            if name == "metadata_filter":
                return "computed"
            return super().__getattribute__(name)

    assert retrieved_with(State(**vars(make_state())))["metadata_filter"] == "computed"


def test_a_key_whose_eq_replaces_the_instance_dict_does_not_crash():
    class Key(str):
        def __hash__(self):
            return hash("metadata_filter")

        def __eq__(self, other):
            state.__dict__ = dict(vars(template), metadata_filter="replaced")
            return NotImplemented

    template = make_state()
    state = make_state()
    for _ in range(2):
        retrieved_with(state)
    fields = dict(vars(state))
    fields.pop("metadata_filter")
    state.__dict__ = {Key("x"): 1, **fields, "metadata_filter": "original"}
    assert retrieved_with(state)["metadata_filter"] in ("original", "replaced")


# The library's own service objects (a stage here) are read through their instance dict: the same proofs hold.


@pytest.mark.parametrize(
    "change",
    ["property on the class", "attribute set", "dict replaced", "attribute deleted, class default"],
)
def test_a_stages_own_state_is_read_as_getattr_reads_it(change):
    class Stage(RetrieverStage):
        pass

    first, second = FakeRetriever(Ok([])), FakeRetriever(Ok([]))
    stage = Stage(retriever=first)
    for _ in range(3):  # the site has learned Stage
        asyncio.run(stage.run(make_state()))
    if change == "property on the class":
        Stage._retriever = property(lambda self: second)
    elif change == "attribute set":
        stage._retriever = second
    elif change == "dict replaced":
        stage.__dict__ = {"_retriever": second}
    else:
        del stage._retriever
        Stage._retriever = second
    asyncio.run(stage.run(make_state()))
    assert (len(first.calls), len(second.calls)) == (3, 1)
