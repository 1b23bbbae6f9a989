"""LlamaCppProvider over the real llama.cpp binding and a tiny GGUF the tests write (tiny_models.py)."""

import asyncio
import threading

import pytest

from sorvex.shared.errors import GenerationError
from sorvex.shared.result import Err, Ok

from . import local_kit
from .local_kit import (
    SYSTEM,
    USER,
    LocalProviderContract,
    check_bad_messages_raise_from_both_operations,
    check_cancelling_the_caller_is_not_an_err,
    check_text_taken_unchanged_or_its_shape_reported,
    collect,
)
from .tiny_models import write_tiny_gguf

llama_cpp = pytest.importorskip("llama_cpp", reason="llama-cpp-python is not installed for this interpreter")
pytest.importorskip("gguf")

from sorvex.infrastructure.llm_providers.llama_cpp import LlamaCppProvider  # noqa: E402

PROMPT = "[SYSTEM]: Answer briefly.\n[USER]: Say hello.\n[ASSISTANT]:"
ANSWER = " hello world"  # what the tiny model writes after any prompt
# One thread and no log lines: the extra options reach Llama unchanged.
OPTIONS = {"n_threads": 1, "verbose": False}


@pytest.fixture(scope="module")
def gguf_path(tmp_path_factory):
    return str(write_tiny_gguf(tmp_path_factory.mktemp("gguf") / "tiny.gguf"))


@pytest.fixture(scope="module")
def loaded(gguf_path):
    """One provider whose model has been loaded and used once, shared by the tests that only generate."""
    provider = LlamaCppProvider(gguf_path, **OPTIONS)
    assert asyncio.run(provider.ainvoke([USER])) == Ok(ANSWER)
    return provider


class Recorder(local_kit.Recorder):
    """Puts a recording subclass of the real `Llama` in the binding: each construction is noted as (kwargs,
    thread), each completion as local_kit.Recorder notes it."""

    def __init__(self, monkeypatch, answer=None):
        super().__init__(answer)
        recorder = self

        class Recording(llama_cpp.Llama):
            def __init__(self, **kwargs):
                recorder.built.append((kwargs, threading.get_ident()))
                super().__init__(**kwargs)

            def __call__(self, prompt, **kwargs):
                complete = super().__call__
                return recorder.generation(prompt, kwargs, lambda: complete(prompt, **kwargs))

        monkeypatch.setattr(llama_cpp, "Llama", Recording)


@pytest.fixture
def provider(monkeypatch, gguf_path):
    make = lambda: LlamaCppProvider(gguf_path, **OPTIONS)  # noqa: E731
    return local_kit.vendor(LlamaCppProvider, make, "llama_cpp", "llama-cpp-python", Recorder(monkeypatch))


def check_install_message_at_first_call(run_python, blocked):
    seen = local_kit.install_message_outcome(run_python, blocked, "LlamaCppProvider", "/no/such/model.gguf", n_threads=1)
    message = "Install 'llama-cpp-python' to use LlamaCppProvider."
    assert seen == [message, message, [message, [], True], [message, True]]


class TestContract(LocalProviderContract):
    check_install_message_at_first_call = staticmethod(check_install_message_at_first_call)
def test_class_shape_and_not_registered():
    local_kit.check_class_shape_and_not_registered(LlamaCppProvider, "llama_cpp")


def test_constructor_stores_its_settings_and_touches_nothing():
    provider = LlamaCppProvider("/no/such/model.gguf", 512, 3, seed=7, n_threads=2)
    assert (provider._model_path, provider._n_ctx, provider._n_gpu_layers) == ("/no/such/model.gguf", 512, 3)
    assert provider._kwargs == {"seed": 7, "n_threads": 2} and provider._llm is None
    assert provider._executor._max_workers == 1
    default = LlamaCppProvider(model_path="m.gguf")
    assert (default._n_ctx, default._n_gpu_layers, default._kwargs) == (4096, 0, {})
    with pytest.raises(TypeError):
        LlamaCppProvider()


@pytest.mark.parametrize(
    "messages, prompt",
    [
        ([SYSTEM, USER], PROMPT),
        ([], "\n[ASSISTANT]:"),
        ([{"content": "no role"}], "[USER]: no role\n[ASSISTANT]:"),
        ([{"role": "assistant"}], "[ASSISTANT]: \n[ASSISTANT]:"),
        ([{"role": "ToOl", "content": "x"}], "[TOOL]: x\n[ASSISTANT]:"),
        ([{"role": "user", "content": "two\nlines "}], "[USER]: two\nlines \n[ASSISTANT]:"),
        ([{"role": "user", "content": 42}, {"role": "straße", "content": None}],
         "[USER]: 42\n[STRASSE]: None\n[ASSISTANT]:"),
    ],
    ids=["system-user", "empty", "no-role", "no-content", "mixed-case", "newlines", "non-text-content"],
)
def test_prompt_text(messages, prompt):
    assert LlamaCppProvider("m.gguf")._format_messages(messages) == prompt


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "messages, error",
    [([{"role": 3, "content": "x"}], TypeError), (["not a map"], AttributeError), (None, TypeError)],
    ids=["role-not-text", "message-not-a-map", "not-a-list"],
)
async def test_bad_messages_raise_from_both_operations_before_any_load(messages, error):
    provider = LlamaCppProvider("/no/such/model.gguf")
    await check_bad_messages_raise_from_both_operations(provider, messages, error)
    assert provider._llm is None


@pytest.mark.asyncio
async def test_real_completion_matches_the_binding_and_ignores_call_keywords(loaded, gguf_path):
    direct = llama_cpp.Llama(model_path=gguf_path, n_ctx=4096, n_gpu_layers=0, **OPTIONS)
    expected = direct(PROMPT, max_tokens=2048)["choices"][0]["text"]
    assert expected == ANSWER
    assert await loaded.ainvoke([SYSTEM, USER]) == Ok(expected)
    assert await loaded.ainvoke([SYSTEM, USER], max_tokens=1, temperature=9.0, stop=["hello"]) == Ok(expected)
    assert await collect(loaded.astream([SYSTEM, USER], max_tokens=1)) == [expected]
    assert await loaded.ainvoke([]) == Ok(ANSWER)


@pytest.mark.asyncio
async def test_lazy_load_on_the_worker_then_reused(monkeypatch, gguf_path):
    recorder = Recorder(monkeypatch)
    provider = LlamaCppProvider(gguf_path, n_ctx=256, **OPTIONS)
    stream = provider.astream([SYSTEM, USER])
    assert recorder.built == [] and provider._llm is None  # nothing runs before the first pull
    assert await collect(stream) == [ANSWER]
    assert await provider.ainvoke([USER]) == Ok(ANSWER)

    loop_thread = threading.get_ident()
    [(kwargs, load_thread)] = recorder.built
    assert kwargs == {"model_path": gguf_path, "n_ctx": 256, "n_gpu_layers": 0, **OPTIONS}
    assert [(prompt, options) for prompt, options, _ in recorder.calls] == [
        (PROMPT, {"max_tokens": 2048}),
        ("[USER]: Say hello.\n[ASSISTANT]:", {"max_tokens": 2048}),
    ]
    threads = {load_thread} | {thread for _, _, thread in recorder.calls}
    assert len(threads) == 1 and loop_thread not in threads
    assert isinstance(provider._llm, llama_cpp.Llama)


@pytest.mark.asyncio
async def test_concurrent_first_calls_load_once_and_run_in_order(monkeypatch, gguf_path):
    recorder = Recorder(monkeypatch)
    provider = LlamaCppProvider(gguf_path, **OPTIONS)
    results = await asyncio.gather(provider.ainvoke([USER]), provider.ainvoke([SYSTEM, USER]),
                                   collect(provider.astream([{"content": "third"}])))  # fmt: skip
    assert results == [Ok(ANSWER), Ok(ANSWER), [ANSWER]]
    assert len(recorder.built) == 1
    assert [prompt for prompt, _, _ in recorder.calls] == [
        "[USER]: Say hello.\n[ASSISTANT]:", PROMPT, "[USER]: third\n[ASSISTANT]:"]  # fmt: skip


@pytest.mark.asyncio
async def test_a_failed_load_is_an_err_every_time_until_the_file_exists(tmp_path):
    path = tmp_path / "later.gguf"
    provider = LlamaCppProvider(str(path), **OPTIONS)
    for _ in range(2):
        result = await provider.ainvoke([USER])
        assert type(result) is Err and type(result.error) is GenerationError
        assert str(path) in str(result.error) and provider._llm is None
    with pytest.raises(GenerationError) as raised:
        await collect(provider.astream([USER]))
    assert raised.value.__cause__ is None and str(path) in str(raised.value)
    write_tiny_gguf(path)
    assert await provider.ainvoke([USER]) == Ok(ANSWER)
    assert provider._llm is not None


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "answer, outcome",
    [
        ({"choices": [{"text": ""}]}, Ok("")),
        ({"choices": [{"text": "  spaced\n"}]}, Ok("  spaced\n")),
        ({"choices": []}, "list index out of range"),
        ({"id": "x"}, "'choices'"),
        ({"choices": [{"index": 0}]}, "'text'"),
    ],
    ids=["empty", "white-space-kept", "no-choice", "no-choices", "no-text"],
)
async def test_completion_text_taken_unchanged_or_its_shape_reported(monkeypatch, gguf_path, answer, outcome):
    Recorder(monkeypatch, answer=answer)
    await check_text_taken_unchanged_or_its_shape_reported(LlamaCppProvider(gguf_path, **OPTIONS), outcome)


@pytest.mark.asyncio
async def test_cancelling_the_caller_is_not_an_err(monkeypatch, gguf_path):
    recorder = Recorder(monkeypatch, answer={"choices": [{"text": "late"}]})
    await check_cancelling_the_caller_is_not_an_err(recorder, LlamaCppProvider(gguf_path, **OPTIONS))


@pytest.mark.asyncio
async def test_the_loop_keeps_running_while_the_worker_generates(monkeypatch, gguf_path):
    recorder = Recorder(monkeypatch, answer={"choices": [{"text": "done"}]})
    recorder.hold = threading.Event()
    provider = LlamaCppProvider(gguf_path, **OPTIONS)
    task = asyncio.ensure_future(provider.ainvoke([USER]))
    ticks = 0
    while ticks < 5:  # the loop runs other work while the completion is held on the worker
        await asyncio.sleep(0)
        ticks += bool(recorder.calls)
    assert not task.done()
    recorder.hold.set()
    assert await task == Ok("done")


def test_the_install_message_is_caused_by_the_import_error(run_python):
    out = run_python(
        """
        import sys
        sys.modules["llama_cpp"] = None
        from sorvex.infrastructure.llm_providers import LlamaCppProvider
        provider = LlamaCppProvider("m.gguf")
        try:
            provider._load()
        except ImportError as error:
            print(type(error).__name__, "|", error, "|", type(error.__cause__).__name__)
        """
    )
    assert out.strip() == "ImportError | Install 'llama-cpp-python' to use LlamaCppProvider. | ModuleNotFoundError"


def test_loading_the_library_imports_no_binding(run_python):
    out = run_python(
        """
        import sys
        import sorvex
        from sorvex.infrastructure.llm_providers import LlamaCppProvider
        LlamaCppProvider("m.gguf")
        print(sorted(m for m in ("llama_cpp", "gguf", "numpy") if m in sys.modules))
        """
    )
    assert out.strip() == "[]"
