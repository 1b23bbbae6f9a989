"""What the tests of the in-process generation providers (llama.cpp, transformers pipeline) share: a recorder
of the real runtime's constructions and generations, the ``Vendor`` built on it, the contract suite as a
local provider keeps it, and the checks whose shape is the same for both runtimes."""

import asyncio
import json
import threading

import pytest

from sorvex.domain.interfaces.llm import BaseLLMProvider
from sorvex.shared.errors import GenerationError
from sorvex.shared.registry import AdapterRegistry
from sorvex.shared.result import Err, Ok

from ..contract_kit import Vendor
from .contract import ProviderContract

SYSTEM = {"role": "system", "content": "Answer briefly."}
USER = {"role": "user", "content": "Say hello."}


class Recorder:
    """Notes each construction (in ``built``, by the runtime's own wrapper) and each generation (``calls``:
    prompt, options, thread) of the real runtime; ``answer`` (when set) replaces a generation's result;
    ``hold`` (when set) makes a generation wait for it; ``failure`` (when set) is raised by the next one."""

    def __init__(self, answer=None):
        self.built, self.calls, self.answer, self.hold, self.failure = [], [], answer, None, None

    def generation(self, prompt, options, generate):
        """One generation: recorded, then held, failed or answered as arranged, else ``generate()``."""
        self.calls.append((prompt, options, threading.get_ident()))
        if self.hold is not None:
            self.hold.wait(10)
        if self.failure is not None:
            failure, self.failure = self.failure, None
            raise failure
        return self.answer if self.answer is not None else generate()


def vendor(cls, make, client, pip, recorder):
    """The contract suite's ``Vendor`` for a local provider whose runtime ``recorder`` watches."""

    def fail(text):
        recorder.failure = RuntimeError(text)

    def hold():
        recorder.hold = threading.Event()
        return recorder.hold.set

    return Vendor(cls=cls, make=make, client=client, pip=pip, fail=fail, hold=hold,
                  started=lambda: bool(recorder.calls), loop_clients=False)  # fmt: skip


def assert_err(result, text):
    assert type(result) is Err and type(result.error) is GenerationError
    assert str(result.error) == text


async def collect(stream):
    return [piece async for piece in stream]


class LocalProviderContract(ProviderContract):
    """A local provider reports a failure with the failure's own text and no cause, and a missing runtime at
    the first call rather than at construction: ``check_install_message_at_first_call(run_python, module)``
    (set by the subclass) runs a program without ``module``."""

    check_install_message_at_first_call = None
    HOLDS_CREDENTIALS = False

    @pytest.mark.asyncio
    async def test_a_refused_stream_raises_a_generation_error_from_the_clients(self, provider):
        provider.fail("refused by the model")
        with pytest.raises(GenerationError, match="^refused by the model$") as raised:
            await collect(provider.make().astream([SYSTEM, USER]))
        assert raised.value.__cause__ is None

    def test_install_message_without_the_client_library(self, provider, run_python):
        type(self).check_install_message_at_first_call(run_python, provider.client)


def check_class_shape_and_not_registered(cls, module):
    """A provider of the llm_providers package's module ``module``, exported by the package, that registers no
    key (applications construct it and hand the instance over)."""
    import sorvex.infrastructure.llm_providers as package

    assert issubclass(cls, BaseLLMProvider)
    assert cls.__module__ == f"sorvex.infrastructure.llm_providers.{module}"
    assert "Pattern: Adapter." in cls.__doc__
    assert getattr(package, cls.__name__) is cls and cls.__name__ in package.__all__
    assert cls not in AdapterRegistry.llm()._factories.values()


def install_message_outcome(run_python, blocked, cls, *args, **kwargs):
    """What a program without the module ``blocked`` sees of ``cls(*args, **kwargs)`` (``cls`` named by the
    llm_providers package): the texts of two answers' Errs; [the stream's GenerationError text, the pieces
    yielded before it, whether it has no cause]; [_load()'s ImportError text, whether an ImportError caused
    it]."""
    out = run_python(
        f"""
        import asyncio, json, sys
        sys.modules[{blocked!r}] = None
        import sorvex
        from sorvex.infrastructure.llm_providers import {cls}
        from sorvex.shared.errors import GenerationError

        async def main():
            provider = {cls}(*{args!r}, **{kwargs!r})
            seen = [str((await provider.ainvoke([{{"content": "hi"}}])).error) for _ in range(2)]
            pieces = []
            try:
                async for piece in provider.astream([]):
                    pieces.append(piece)
            except GenerationError as error:
                seen.append([str(error), pieces, error.__cause__ is None])
            try:
                provider._load()
            except ImportError as error:
                seen.append([str(error), isinstance(error.__cause__, ImportError)])
            print(json.dumps(seen))

        asyncio.run(main())
        """
    )
    return json.loads(out)


async def check_bad_messages_raise_from_both_operations(provider, messages, error):
    with pytest.raises(error):
        await provider.ainvoke(messages)
    with pytest.raises(error):
        await collect(provider.astream(messages))


async def check_text_taken_unchanged_or_its_shape_reported(provider, outcome):
    """``outcome``: the Ok of an answer (streamed as one piece, even when empty), or the text of the Err that
    a reply of the wrong shape gives (raised by the stream without a cause)."""
    result = await provider.ainvoke([USER])
    if isinstance(outcome, str):
        assert_err(result, outcome)
        with pytest.raises(GenerationError, match="^" + outcome + "$") as raised:
            await collect(provider.astream([USER]))
        assert raised.value.__cause__ is None
    else:
        assert result == outcome
        assert await collect(provider.astream([USER])) == [outcome.value]


async def check_cancelling_the_caller_is_not_an_err(recorder, provider):
    """The recorder answers "late" once released: cancelling the caller while the generation runs on the
    worker raises CancelledError, and the worker finishes it and goes on to the next call."""
    recorder.hold = threading.Event()
    task = asyncio.ensure_future(provider.ainvoke([USER]))
    while not recorder.calls:  # the generation has started on the worker
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    recorder.hold.set()
    assert await provider.ainvoke([USER]) == Ok("late")
