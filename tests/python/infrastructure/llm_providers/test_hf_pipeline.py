"""HuggingFacePipelineProvider over the real transformers text-generation pipeline and a tiny random GPT-2
that the tests build (tiny_models.py). No hub access: the model is a local folder."""

import asyncio
import threading

import pytest

from sorvex.infrastructure.llm_providers.hf_pipeline import HuggingFacePipelineProvider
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
from .tiny_models import build_tiny_gpt2

PROMPT = "system: Answer briefly.\nuser: Say hello.\nassistant:"
INSTALL = "Install 'transformers' and 'torch' to use HuggingFacePipelineProvider."


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    pytest.importorskip("torch")
    return str(build_tiny_gpt2(tmp_path_factory.mktemp("gpt2")))


class Recorder(local_kit.Recorder):
    """Wraps the real `transformers.pipeline` factory: each construction is noted as (args, kwargs, thread),
    each generation as local_kit.Recorder notes it."""

    def __init__(self, monkeypatch, answer=None):
        import transformers

        super().__init__(answer)
        real = transformers.pipeline

        def pipeline(*args, **kwargs):
            self.built.append((args, kwargs, threading.get_ident()))
            made = real(*args, **kwargs)
            return lambda prompt, **options: self.generation(prompt, options, lambda: made(prompt, **options))

        monkeypatch.setattr(transformers, "pipeline", pipeline)


@pytest.fixture
def provider(monkeypatch, model_dir):
    make = lambda: HuggingFacePipelineProvider(model_dir, max_new_tokens=4)  # noqa: E731
    return local_kit.vendor(HuggingFacePipelineProvider, make, "transformers", "transformers", Recorder(monkeypatch))


def check_install_message_at_first_call(run_python, blocked):
    seen = local_kit.install_message_outcome(run_python, blocked, "HuggingFacePipelineProvider", "no/such-model",
                                             device="cuda:3", trust_remote_code=False)  # fmt: skip
    assert seen == [INSTALL, INSTALL, [INSTALL, [], True], [INSTALL, True]]


@pytest.mark.torch
class TestContract(LocalProviderContract):
    check_install_message_at_first_call = staticmethod(check_install_message_at_first_call)


def test_class_shape_and_not_registered():
    import sorvex.infrastructure.llm_providers as package

    local_kit.check_class_shape_and_not_registered(HuggingFacePipelineProvider, "hf_pipeline")
    # The two local providers are exported side by side, llama.cpp's first.
    assert package.__all__.index("HuggingFacePipelineProvider") == package.__all__.index("LlamaCppProvider") + 1


def test_constructor_stores_its_settings_and_touches_nothing():
    provider = HuggingFacePipelineProvider("no/such-model", "cuda:7", 16, torch_dtype="float16")
    assert (provider._model_name, provider._device, provider._max_new_tokens) == ("no/such-model", "cuda:7", 16)
    assert provider._kwargs == {"torch_dtype": "float16"} and provider._pipeline is None
    assert provider._executor._max_workers == 1
    default = HuggingFacePipelineProvider(model_name="m")
    assert (default._device, default._max_new_tokens, default._kwargs) == ("cpu", 512, {})


@pytest.mark.parametrize(
    "messages, prompt",
    [
        ([SYSTEM, USER], PROMPT),
        ([], "\nassistant:"),
        ([{"content": "no role"}], "user: no role\nassistant:"),
        ([{"role": "assistant"}], "assistant: \nassistant:"),
        ([{"role": "ToOl", "content": "x"}], "ToOl: x\nassistant:"),
        ([{"role": 3, "content": ["a"]}, {"role": None, "content": None}], "3: ['a']\nNone: None\nassistant:"),
        ([{"role": "user", "content": "two\nlines "}], "user: two\nlines \nassistant:"),
    ],
    ids=["system-user", "empty", "no-role", "no-content", "role-unchanged", "non-text", "newlines"],
)
def test_prompt_text(messages, prompt):
    assert HuggingFacePipelineProvider("m")._format_messages(messages) == prompt


@pytest.mark.asyncio
@pytest.mark.parametrize("messages, error", [(["not a map"], AttributeError), (None, TypeError)])
async def test_bad_messages_raise_from_both_operations(messages, error):
    provider = HuggingFacePipelineProvider("no/such-model")
    await check_bad_messages_raise_from_both_operations(provider, messages, error)
    assert provider._pipeline is None


@pytest.mark.torch
@pytest.mark.asyncio
async def test_real_generation_matches_the_pipeline_and_ignores_call_keywords(monkeypatch, model_dir):
    from transformers import pipeline

    expected = pipeline("text-generation", model=model_dir, device="cpu")(
        PROMPT, max_new_tokens=6, return_full_text=False)[0]["generated_text"]  # fmt: skip
    assert expected and not expected.startswith(PROMPT)

    recorder = Recorder(monkeypatch)
    provider = HuggingFacePipelineProvider(model_dir, max_new_tokens=6, batch_size=1)
    stream = provider.astream([SYSTEM, USER], max_new_tokens=50)
    assert recorder.built == [] and provider._pipeline is None  # nothing runs before the first pull
    assert await collect(stream) == [expected]
    assert await provider.ainvoke([SYSTEM, USER], max_new_tokens=1, do_sample=True) == Ok(expected)

    [(args, kwargs, load_thread)] = recorder.built
    assert args == ("text-generation",) and kwargs == {"model": model_dir, "device": "cpu", "batch_size": 1}
    assert [options for _, options, _ in recorder.calls] == [{"max_new_tokens": 6, "return_full_text": False}] * 2
    threads = {load_thread} | {thread for _, _, thread in recorder.calls}
    assert len(threads) == 1 and threading.get_ident() not in threads


@pytest.mark.torch
@pytest.mark.asyncio
async def test_concurrent_first_calls_load_once(monkeypatch, model_dir):
    recorder = Recorder(monkeypatch, answer=[{"generated_text": " ok"}])
    provider = HuggingFacePipelineProvider(model_dir, max_new_tokens=2)
    results = await asyncio.gather(provider.ainvoke([USER]), provider.ainvoke([]), collect(provider.astream([SYSTEM])))
    assert results == [Ok(" ok"), Ok(" ok"), [" ok"]]
    assert len(recorder.built) == 1
    assert [prompt for prompt, _, _ in recorder.calls] == [
        "user: Say hello.\nassistant:", "\nassistant:", "system: Answer briefly.\nassistant:"]  # fmt: skip


@pytest.mark.torch
@pytest.mark.asyncio
async def test_a_failed_load_is_retried_by_the_next_call(tmp_path, model_dir):
    import shutil

    folder = tmp_path / "later"
    provider = HuggingFacePipelineProvider(str(folder), max_new_tokens=2)
    result = await provider.ainvoke([USER])
    assert type(result) is Err and type(result.error) is GenerationError and str(result.error)
    assert provider._pipeline is None
    shutil.copytree(model_dir, folder)
    assert type(await provider.ainvoke([USER])) is Ok and provider._pipeline is not None


@pytest.mark.torch
@pytest.mark.asyncio
async def test_an_extra_model_keyword_fails_every_load(model_dir):
    provider = HuggingFacePipelineProvider(model_dir, model="other")
    for _ in range(2):
        result = await provider.ainvoke([USER])
        assert type(result) is Err and str(result.error).endswith("got multiple values for keyword argument 'model'")
    assert provider._pipeline is None


@pytest.mark.torch
@pytest.mark.asyncio
@pytest.mark.parametrize(
    "answer, outcome",
    [
        ([{"generated_text": ""}], Ok("")),
        ([{"generated_text": " spaced\n"}], Ok(" spaced\n")),
        ([], "list index out of range"),
        ([{"text": "x"}], "'generated_text'"),
    ],
    ids=["empty", "white-space-kept", "no-element", "no-generated-text"],
)
async def test_generated_text_taken_unchanged_or_its_shape_reported(monkeypatch, model_dir, answer, outcome):
    Recorder(monkeypatch, answer=answer)
    await check_text_taken_unchanged_or_its_shape_reported(HuggingFacePipelineProvider(model_dir), outcome)


@pytest.mark.torch
@pytest.mark.asyncio
async def test_cancelling_the_caller_is_not_an_err(monkeypatch, model_dir):
    recorder = Recorder(monkeypatch, answer=[{"generated_text": "late"}])
    await check_cancelling_the_caller_is_not_an_err(recorder, HuggingFacePipelineProvider(model_dir))


@pytest.mark.parametrize("blocked", ["transformers", "torch"])
def test_without_the_runtime_every_call_is_the_install_message(run_python, blocked):
    check_install_message_at_first_call(run_python, blocked)


def test_loading_the_library_imports_no_runtime(run_python):
    out = run_python(
        """
        import sys
        import sorvex
        from sorvex.infrastructure.llm_providers import HuggingFacePipelineProvider
        HuggingFacePipelineProvider("m")
        print(sorted(m for m in ("transformers", "torch") if m in sys.modules))
        """
    )
    assert out.strip() == "[]"
