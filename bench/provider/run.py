"""Providers: OpenAIProvider against the same requests made directly with openai.AsyncOpenAI.

    PYTHONPATH=build/<dir> python bench/provider/run.py [--calls 1000] [--pieces 200] [--repeat 5] [--runs 200]
        [--no-qdrant]

sorvex, openai and aiohttp must be importable (the project's .venv has all three). The fake OpenAI server of the
tests (tests/fakes/server.py with the routes of tests/fakes/openai.py) runs in a child process, so its work does
not share this process's GIL; it answers a plain completion with a fixed JSON body and a stream with --pieces
chat.completion.chunk events in one write (the client parses every event).

Cases, each --calls requests back to back on one event loop:
  ainvoke   provider.ainvoke(messages)                  vs  (await create(model=, messages=)).choices[0].message.content
  astream   [p async for p in provider.astream(...)]    vs  the same loop over create(..., stream=True), keeping the
                                                              non-empty delta contents
  preset    GroqProvider.ainvoke (a hosted preset, sent to the fake under its own /openai/v1 path)
                                                        vs  create(...) on the preset's own client
  fallback  FallbackChain([failing, provider]).ainvoke  vs  provider.ainvoke: the cost of one hop, where the first
                                                              provider fails at once (a request option it refuses
                                                              before sending) and the second answers
  fallback-stream  the same chain's astream              vs  provider.astream
Both sides send through one openai.AsyncOpenAI object, the one the provider built (`_client`, serving every loop):
two clients with the same settings differ by up to ±7% between themselves (each keeps its own connection), which
would hide the adapter's cost (about 1 µs per request and per streamed chunk, against the client's 2-3 ms per
request and ~180 µs per chunk). The sides take turns, sample after sample, alternating who goes first; a sample
is --calls requests; figures are the best sample, in microseconds per request. Goal: the adapter adds at most
5% to the client's own time (provider / raw <= 1.05) in every case.

Then a call per asyncio.run, as a sync web view, a task queue or a script makes them: each run is a new event
loop, so the provider's client sends through a connection pool the loop makes for it (over the process's shared
TLS context), opening a connection, and the loop closes the pool when asyncio.run closes it. Measured against the same call inside
one running loop, and beside it a new openai.AsyncOpenAI per asyncio.run (what the client costs made afresh,
its certificate authorities loaded each time). --runs asyncio.run calls a sample, alternating with --runs calls
in one loop. Goal: a call per asyncio.run within 3x a call inside one loop.

When bench/provider/qdrant.py exists, its main() runs last and its goal counts too (--no-qdrant skips it).
"""

import argparse
import asyncio
import gc
import importlib.util
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

import openai

from sorvex.infrastructure.llm_providers import FallbackChain, GroqProvider, OpenAIProvider

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent.parent / "tests"
GOAL = 1.05
PER_RUN_GOAL = 3.0
MESSAGES = [{"role": "system", "content": "Answer briefly."}, {"role": "user", "content": "What is sorvex?"}]
ANSWER = "A retrieval-augmented-generation library. " * 4

SERVER = """
import sys
sys.path.insert(0, {tests!r})
from fakes.server import FakeServer
from fakes.openai import install
pieces = ["tok%d " % i for i in range({pieces})]
with FakeServer() as server:
    install(server, answer={answer!r}, pieces=pieces, one_write=True)
    print(server.url, flush=True)
    sys.stdin.read()  # serve until the parent closes our stdin
    server.requests.clear()
"""


def start_server(pieces):
    code = SERVER.format(tests=str(TESTS), pieces=pieces, answer=ANSWER)
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    url = child.stdout.readline().strip()
    if not url:
        child.kill()
        raise SystemExit("the fake server did not start")
    return child, url


def stop_server(child):
    child.stdin.close()
    try:
        child.wait(timeout=10)
    except subprocess.TimeoutExpired:
        child.kill()


async def sides(url):
    provider = OpenAIProvider(api_key="sk-bench", base_url=url + "/v1")
    await provider.ainvoke(MESSAGES)  # makes this loop's connection pool
    raw = provider._client  # an openai.AsyncOpenAI(api_key="sk-bench", base_url=..., organization=None)
    assert type(raw) is openai.AsyncOpenAI
    model = provider._model

    async def provider_invoke():
        result = await provider.ainvoke(MESSAGES)
        return result.value

    async def raw_invoke():
        response = await raw.chat.completions.create(model=model, messages=MESSAGES)
        return response.choices[0].message.content or ""

    async def provider_stream():
        return [piece async for piece in provider.astream(MESSAGES)]

    async def raw_stream():
        out = []
        stream = await raw.chat.completions.create(model=model, messages=MESSAGES, stream=True)
        async for chunk in stream:
            if chunk.choices:
                content = chunk.choices[0].delta.content
                if content:
                    out.append(content)
        return out

    preset = GroqProvider(api_key="sk-bench", base_url=url + "/openai/v1")
    await preset.ainvoke(MESSAGES)
    preset_raw = preset._client

    async def preset_invoke():
        result = await preset.ainvoke(MESSAGES)
        return result.value

    async def preset_raw_invoke():
        response = await preset_raw.chat.completions.create(model=preset._model, messages=MESSAGES)
        return response.choices[0].message.content or ""

    # The first provider refuses its request before sending anything (an option named like a fixed keyword).
    failing = OpenAIProvider(api_key="sk-bench", base_url=url + "/v1", messages=[])
    chain = FallbackChain([failing, provider])

    async def chain_invoke():
        result = await chain.ainvoke(MESSAGES)
        return result.value

    async def chain_stream():
        return [piece async for piece in chain.astream(MESSAGES)]

    return {
        "ainvoke": (provider_invoke, raw_invoke),
        "astream": (provider_stream, raw_stream),
        "preset": (preset_invoke, preset_raw_invoke),
        "fallback": (chain_invoke, provider_invoke),
        "fallback-stream": (chain_stream, provider_stream),
    }


async def sample(mine, theirs, calls):
    """`calls` pairs of requests, one per side, alternating which goes first; each request is timed on its own,
    so both sides meet the same machine and server state. Returns each side's median microseconds."""
    gc.collect()
    times = {mine: [], theirs: []}
    for i in range(calls):
        for fn in (mine, theirs) if i % 2 == 0 else (theirs, mine):
            start = time.perf_counter_ns()
            await fn()
            times[fn].append(time.perf_counter_ns() - start)
    return {fn: statistics.median(t) / 1000.0 for fn, t in times.items()}


async def run(args, url):
    cases = await sides(url)
    # Same answers on both sides, and warm connections, before timing.
    for name, (mine, theirs) in cases.items():
        a, b = await mine(), await theirs()
        assert a == b, (name, a, b)
        if name.endswith("stream"):
            assert len(a) == args.pieces
    print(f"Python {platform.python_version()}, openai {openai.__version__}; {args.calls} request pairs per sample, "
          f"medians, best of {args.repeat} samples; streams of {args.pieces} pieces")
    print(f"{'case':<16}{'sorvex µs':>12}{'raw/direct µs':>16}{'sorvex / raw':>15}")
    met = True
    for name, (mine, theirs) in cases.items():
        best = {mine: float("inf"), theirs: float("inf")}
        for _ in range(args.repeat):
            medians = await sample(mine, theirs, args.calls)
            for fn in best:
                best[fn] = min(best[fn], medians[fn])
        ratio = best[mine] / best[theirs]
        met &= ratio <= GOAL
        print(f"{name:<16}{best[mine]:>12.1f}{best[theirs]:>16.1f}{ratio:>15.3f}")
    print(f"goal: sorvex / raw <= {GOAL} in every case: {'met' if met else 'NOT met'}")
    return met


def per_asyncio_run(url, runs, repeat):
    """Microseconds per call: one asyncio.run per call (the provider's and a fresh client's) and calls inside one
    loop, best of `repeat` samples of `runs` calls each, the sides taking turns."""
    provider = OpenAIProvider(api_key="sk-bench", base_url=url + "/v1")

    async def one_call():
        result = await provider.ainvoke(MESSAGES)
        assert result.value == ANSWER

    async def fresh_client_call():
        async with openai.AsyncOpenAI(api_key="sk-bench", base_url=url + "/v1") as client:
            response = await client.chat.completions.create(model=provider._model, messages=MESSAGES)
        assert response.choices[0].message.content == ANSWER

    async def in_one_loop():
        for _ in range(runs):
            await one_call()

    def per_run(call):
        for _ in range(runs):
            asyncio.run(call())

    sides = {"per asyncio.run": lambda: per_run(one_call), "inside one loop": lambda: asyncio.run(in_one_loop()),
             "fresh AsyncOpenAI per asyncio.run": lambda: per_run(fresh_client_call)}
    best = dict.fromkeys(sides, float("inf"))
    for _ in range(repeat):
        for name, side in sides.items():
            gc.collect()
            start = time.perf_counter_ns()
            side()
            best[name] = min(best[name], (time.perf_counter_ns() - start) / runs / 1000.0)
    ratio = best["per asyncio.run"] / best["inside one loop"]
    print(f"\nA call per asyncio.run ({runs} runs a sample, best of {repeat}):")
    for name, micros in best.items():
        print(f"  {name:<36}{micros:>10.1f} µs")
    met = ratio <= PER_RUN_GOAL
    print(f"goal: a call per asyncio.run / a call inside one loop <= {PER_RUN_GOAL}: {ratio:.2f}, "
          f"{'met' if met else 'NOT met'}")
    return met


def run_qdrant():
    path = HERE / "qdrant.py"
    if not path.exists():
        return True
    spec = importlib.util.spec_from_file_location("bench_provider_qdrant", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    print()
    return bool(module.main())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--pieces", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--no-qdrant", action="store_true")
    args = parser.parse_args()
    child, url = start_server(args.pieces)
    try:
        met = asyncio.run(run(args, url))
        met = per_asyncio_run(url, args.runs, args.repeat) and met
    finally:
        stop_server(child)
    if not args.no_qdrant:
        met = run_qdrant() and met
    print(f"all provider goals: {'met' if met else 'NOT met'}")
    sys.exit(0 if met else 1)


if __name__ == "__main__":
    main()
