"""Local generation: LlamaCppProvider.astream against llama_cpp.Llama called directly, same model, same prompt.

    PYTHONPATH=build/<dir> python bench/localgen/run.py [--repeat 7] [--threads 1] [--model FILE.gguf]

llama-cpp-python and gguf must be importable (requirements/test.txt). Without --model the benchmark writes the
tests' tiny GGUF in its endless form (tests/python/infrastructure/llm_providers/tiny_models.py), which never
writes its end token, so every completion is exactly the provider's fixed 2048 tokens and the figures compare
the same work; with --model (say SmolLM2's GGUF) a completion runs until the model stops or reaches 2048 tokens.

Both sides use one loaded model (the provider's own, after its first call), so they differ only by the adapter:
  provider  [p async for p in provider.astream(messages)] on an event loop: the prompt is formatted on the
            loop, the completion runs on the provider's worker thread, its text comes back as one piece
  direct    llm(prompt, max_tokens=2048)["choices"][0]["text"] with the same prompt text, on the calling thread
The sides take turns, sample after sample; figures are the best sample of each, in tokens per second (the
tokens the model wrote: its context after the call less the prompt), and the median over the samples of the
ratio within each back-to-back pair, which machine drift moves less. Goal: the provider costs at most 3%
(direct / provider <= 1.03). Nothing else runs on the loop while these samples are timed.

The loop's responsiveness is measured in a pass of its own, after the timed samples: one more completion per
side with a ticker task on the same event loop that sleeps 1 ms at a time, counting its ticks and keeping the
longest gap between them. The provider's completion runs off the loop, so its gap stays at a few milliseconds;
the direct call, made from a coroutine, blocks the loop for the whole completion. The ticker is kept out of the
timed samples because each tick takes the interpreter's lock from the worker's token loop (llama-cpp-python
runs a Python loop per token): with it, the provider looked 10-17% slower than it is.
"""

import argparse
import asyncio
import os
import platform
import statistics
import sys
import tempfile
import time
from pathlib import Path

from sorvex.infrastructure.llm_providers import LlamaCppProvider

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent.parent / "tests" / "python" / "infrastructure" / "llm_providers"))
from tiny_models import write_tiny_gguf  # noqa: E402

GOAL = 1.03
MESSAGES = [{"role": "system", "content": "Answer briefly."}, {"role": "user", "content": "Say something."}]


class Ticker:
    """Sleeps 1 ms at a time on the loop, counting its wake-ups and keeping the longest gap between two."""

    async def __aenter__(self):
        self.longest, self.ticks, self.last = 0.0, 0, time.perf_counter()
        self.task = asyncio.ensure_future(self._run())
        await asyncio.sleep(0)
        return self

    async def _run(self):
        while True:
            await asyncio.sleep(0.001)
            now = time.perf_counter()
            self.longest, self.ticks, self.last = max(self.longest, now - self.last), self.ticks + 1, now

    async def __aexit__(self, *exc):
        now = time.perf_counter()
        self.longest = max(self.longest, now - self.last)
        self.task.cancel()


async def generate(side, provider, llm, prompt):
    """One whole completion by `side`; returns its text and seconds."""
    started = time.perf_counter()
    if side == "provider":
        text = "".join([piece async for piece in provider.astream(MESSAGES)])
    else:
        text = llm(prompt, max_tokens=2048)["choices"][0]["text"]
    return text, time.perf_counter() - started


async def liveness(side, provider, llm, prompt):
    """One completion by `side` with the ticker running on the loop; returns the ticker and the seconds."""
    llm.reset()
    async with Ticker() as ticker:
        _, elapsed = await generate(side, provider, llm, prompt)
    return ticker, elapsed


SHORT_CALLS = 300


async def per_call_cost(options):
    """The adapter's own cost per call, measured where the model's work is smallest: the tests' tiny model in
    its stopping form writes two tokens and ends. Medians of SHORT_CALLS calls per side, taking turns."""
    path = write_tiny_gguf(Path(tempfile.mkdtemp()) / "tiny.gguf")
    provider = LlamaCppProvider(str(path), n_threads=options.threads, verbose=False)
    await provider.ainvoke(MESSAGES)
    llm, prompt = provider._llm, provider._format_messages(MESSAGES)
    times = {"provider": [], "direct": []}
    for _ in range(SHORT_CALLS):
        started = time.perf_counter()
        await provider.ainvoke(MESSAGES)
        times["provider"].append(time.perf_counter() - started)
        started = time.perf_counter()
        llm(prompt, max_tokens=2048)["choices"][0]["text"]
        times["direct"].append(time.perf_counter() - started)
    return statistics.median(times["provider"]) * 1e6, statistics.median(times["direct"]) * 1e6


async def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--model", help="a GGUF file (default: the tests' tiny model, endless)")
    options = parser.parse_args()

    model = options.model or str(write_tiny_gguf(Path(tempfile.mkdtemp()) / "endless.gguf", endless=True))
    provider = LlamaCppProvider(model, n_threads=options.threads, verbose=False)
    await provider.ainvoke(MESSAGES)  # loads the model (and warms it) on the provider's worker
    llm, prompt = provider._llm, provider._format_messages(MESSAGES)
    llm.set_cache(None)
    prompt_tokens = len(llm.tokenize(prompt.encode()))

    best = {"provider": None, "direct": None}
    pair_ratios = []
    for sample in range(options.repeat):
        order = ["provider", "direct"] if sample % 2 == 0 else ["direct", "provider"]
        rates = {}
        for side in order:
            llm.reset()  # no prompt reuse from the call before: both sides evaluate the whole prompt
            _, elapsed = await generate(side, provider, llm, prompt)
            tokens = llm.n_tokens - prompt_tokens  # the context after the call: the prompt, then what was written
            rate = rates[side] = tokens / elapsed
            if best[side] is None or rate > best[side][0]:
                best[side] = (rate, tokens, elapsed)
        pair_ratios.append(rates["direct"] / rates["provider"])

    live = {side: await liveness(side, provider, llm, prompt) for side in ("provider", "direct")}
    short = await per_call_cost(options)

    print(f"local generation, {Path(model).name}, {options.threads} threads, best of {options.repeat}, "
          f"(Python {platform.python_version()}, {os.cpu_count()} cores)")  # fmt: skip
    for side in ("provider", "direct"):
        rate, tokens, elapsed = best[side]
        print(f"  {side:8s} {rate:9.1f} tokens/s  ({tokens} tokens in {elapsed * 1000:.0f} ms)")
    for side in ("provider", "direct"):
        ticker, elapsed = live[side]
        print(f"  {side:8s} with a 1 ms ticker on the loop (a pass of its own): {ticker.ticks} ticks in "
              f"{elapsed * 1000:.0f} ms, longest event-loop gap {ticker.longest * 1000:.1f} ms")  # fmt: skip
    provider_us, direct_us = short
    added = provider_us - direct_us
    whole = best["direct"][2] * 1e6
    print(f"  per call, short completions ({SHORT_CALLS} each, median): provider {provider_us:.0f} us, direct "
          f"{direct_us:.0f} us: the adapter adds {added:.0f} us, {100 * added / whole:.3f}% of one 2048-token "
          f"completion here")  # fmt: skip
    ratio = best["direct"][0] / best["provider"][0]
    paired = statistics.median(pair_ratios)
    print(f"  direct / provider = {ratio:.3f} (best against best), {paired:.3f} (median of the {len(pair_ratios)} "
          f"back-to-back pairs)  goal (pairs) <= {GOAL}, the loop ticking while the provider generates: "
          f"{'met' if paired <= GOAL and live['provider'][0].ticks > 1 else 'NOT met'}")


if __name__ == "__main__":
    asyncio.run(main())
