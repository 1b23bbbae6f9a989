"""Graph runs: sorvex's CompiledGraph against the same engine in plain Python and against LangGraph.

    PYTHONPATH=build/<dir> python bench/graph/run.py [--repeat 9] [--sample-ms 40] [--memory]

The first run creates bench/.venv (from the interpreter that starts it, which must be the Python
version sorvex was built for), installs the pinned peers of bench/graph/requirements.txt into it, and
re-runs itself there; sorvex itself comes from PYTHONPATH. `--no-venv` runs in the current interpreter
and leaves out LangGraph when it is not installed.

Workloads, each a chain of 3 and of 20 trivial `async def` nodes that return the state at once:
  a  no bus, no store
  b  an event bus with one synchronous handler subscribed to NodeStarted (LangGraph: a callback handler
     run inline, counting on_chain_start)
  c  an in-memory checkpoint store and a thread id (LangGraph: InMemorySaver and a thread_id config)
Every figure is microseconds per run through `ainvoke`; a sample is one fresh asyncio loop running a
coroutine that awaits N runs back to back, timed with perf_counter_ns; the engines take turns, sample
after sample, and each cell shows the median of the samples and (in brackets) the best one. Ratios are
of the medians: how many times faster sorvex is. Goals: at least 1.2x faster than the Python engine, and
at least 500x faster than LangGraph.

After the table, the cost every run pays to enter the library at all: one library coroutine that returns at once,
awaited, against a Python `async def` that does the same (best samples). It is the interpreter's floor for
a C++ entry point: from 3.12 on, a result crosses `await` inside a StopIteration for every coroutine the
interpreter did not make itself, and the figure with a None result (no exception) shows that share.

--memory: 1,000,000 runs of the 3-node chain over 1,000 thread ids with the in-memory store, twice,
printing the resident set size before and after each pass.
"""

import argparse
import asyncio
import gc
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
VENV = HERE.parent / ".venv"
REQUIREMENTS = HERE / "requirements.txt"

SIZES = (3, 20)
WORKLOADS = {
    "a": "no bus, no store",
    "b": "bus + 1 sync handler",
    "c": "memory store + thread",
}
LANGGRAPH_GOAL = 500.0
PYTHON_GOAL = 1.2


def ensure_venv():
    """Re-runs this script inside bench/.venv, creating it and installing the pinned peers first."""
    if Path(sys.prefix).resolve() == VENV.resolve():
        return
    python = VENV / "bin" / "python"
    stamp = VENV / ".graph-requirements"
    wanted = f"python {platform.python_version()}\n{REQUIREMENTS.read_text()}"
    if not python.exists() or not stamp.exists() or not stamp.read_text().startswith(wanted.splitlines()[0] + "\n"):
        # a new venv, or one made by another interpreter: sorvex is built for this one
        subprocess.check_call([sys.executable, "-m", "venv", "--clear", str(VENV)])
    if not stamp.exists() or stamp.read_text() != wanted:
        subprocess.check_call([str(python), "-m", "pip", "install", "-q", "-r", str(REQUIREMENTS)])
        stamp.write_text(wanted)
    os.execv(str(python), [str(python), __file__, *sys.argv[1:]])


async def step(state):
    return state


def counter():
    """A synchronous handler and a way to read how often it was called."""
    calls = 0

    def handler(event):
        nonlocal calls
        calls += 1

    return handler, lambda: calls


# ---- the three engines ----------------------------------------------------------------------------------
# Each builder returns (batch, check): `batch(runs)` is a coroutine awaiting `runs` runs and returning the
# nanoseconds they took; `check()` runs once and asserts that the run did what the workload says.


def chain_names(size):
    return [f"n{i}" for i in range(size)]


def build_sorvex(workload, size):
    from sorvex.application.graph import END, START, GraphBuilder, node
    from sorvex.infrastructure.checkpointers import InMemoryCheckpointer
    from sorvex.shared import NodeStarted, Ok, PipelineEventBus

    names = chain_names(size)
    builder = GraphBuilder()
    for name in names:
        builder.add_node(name, node(step))
    for src, dst in zip([START, *names], [*names, END]):
        builder.add_edge(src, dst)
    return _plain_api(workload, size, builder.compile, PipelineEventBus, NodeStarted, InMemoryCheckpointer, Ok)


def build_python(workload, size):
    import pyengine

    names = chain_names(size)
    nodes = {name: pyengine.node(step) for name in names}
    edges = list(zip([pyengine.START, *names], [*names, pyengine.END]))

    def compile(checkpointer=None, max_steps=50, event_bus=None):
        return pyengine.CompiledGraph(nodes, edges, checkpointer, max_steps, event_bus)

    return _plain_api(workload, size, compile, pyengine.EventBus, pyengine.NodeStarted, pyengine.DictCheckpointer,
                      pyengine.Ok)


def _plain_api(workload, size, compile, bus_class, node_started, store_class, ok):
    """sorvex and the Python engine share one calling convention."""
    state = {"question": "q"}
    handler, calls = counter()
    store = None
    if workload == "a":
        graph = compile()
    elif workload == "b":
        bus = bus_class()
        bus.subscribe(node_started, handler)
        graph = compile(event_bus=bus)
    else:
        store = store_class()
        graph = compile(checkpointer=store)

    if workload == "c":
        async def batch(runs):
            start = time.perf_counter_ns()
            for _ in range(runs):
                await graph.ainvoke(state, thread_id="thread-1")
            return time.perf_counter_ns() - start
    else:
        async def batch(runs):
            start = time.perf_counter_ns()
            for _ in range(runs):
                await graph.ainvoke(state)
            return time.perf_counter_ns() - start

    def check():
        before = calls()
        loop = asyncio.new_event_loop()
        try:
            result = loop.run_until_complete(graph.ainvoke(state, thread_id="thread-1" if store else None))
        finally:
            loop.close()
        assert type(result) is ok and result.value is state, result
        assert calls() - before == (size if workload == "b" else 0)
        if store is not None:
            assert store._store["thread-1"] is state

    return batch, check


def build_langgraph(workload, size):
    from typing import TypedDict

    from langchain_core.callbacks import BaseCallbackHandler
    from langgraph.checkpoint.memory import InMemorySaver
    from langgraph.graph import END, START, StateGraph

    class State(TypedDict):
        question: str

    class Counting(BaseCallbackHandler):
        run_inline = True  # called in the loop's thread, as the bus handlers are

        def __init__(self):
            self.calls = 0

        def on_chain_start(self, serialized, inputs, **kwargs):
            self.calls += 1

    names = chain_names(size)
    builder = StateGraph(State)
    for name in names:
        builder.add_node(name, step)
    for src, dst in zip([START, *names], [*names, END]):
        builder.add_edge(src, dst)
    state = {"question": "q"}
    counting = Counting()
    saver = None
    config = {"recursion_limit": 50}
    if workload == "b":
        config["callbacks"] = [counting]
    if workload == "c":
        saver = InMemorySaver()
        config["configurable"] = {"thread_id": "thread-1"}
    graph = builder.compile(checkpointer=saver)

    async def batch(runs):
        start = time.perf_counter_ns()
        for _ in range(runs):
            await graph.ainvoke(state, config=config)
        return time.perf_counter_ns() - start

    def check():
        loop = asyncio.new_event_loop()
        try:
            result = loop.run_until_complete(graph.ainvoke(state, config=config))
        finally:
            loop.close()
        assert result == state, result
        assert (counting.calls > 0) == (workload == "b")
        if saver is not None:
            assert graph.get_state(config).values == state

    return batch, check


ENGINES = {"sorvex": build_sorvex, "python": build_python, "langgraph": build_langgraph}


# ---- measurement ----------------------------------------------------------------------------------------


def sample(batch, runs):
    """Nanoseconds per run of one sample: a fresh loop awaiting `runs` runs."""
    gc.collect()
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(batch(runs)) / runs
    finally:
        loop.close()


def runs_per_sample(batch, sample_ns):
    runs = 1
    while True:
        took = sample(batch, runs) * runs
        if took >= sample_ns / 4:
            return max(1, int(runs * sample_ns / took))
        runs *= 4


def measure(engines, workload, size, repeat, sample_ns):
    cases = {}
    for name in engines:
        batch, check = ENGINES[name](workload, size)
        check()
        runs = runs_per_sample(batch, sample_ns)  # also the warm-up
        cases[name] = (batch, runs)
    samples = {name: [] for name in cases}
    for _ in range(repeat):
        for name, (batch, runs) in cases.items():
            samples[name].append(sample(batch, runs) / 1000)
    return {name: (statistics.median(s), min(s)) for name, s in samples.items()}


def fmt(us):
    return f"{us:.0f}" if us >= 1000 else f"{us:.1f}" if us >= 100 else f"{us:.2f}"


def speed(engines, repeat, sample_ms):
    sample_ns = sample_ms * 1_000_000
    width = 18
    print(f"µs per run: median of {repeat} samples of ~{sample_ms:g} ms (best in brackets)")
    header = f"{'workload':<24}{'nodes':>5}" + "".join(f"{name:>{width}}" for name in engines)
    ratio_names = [n for n in ("python", "langgraph") if n in engines]
    header += "".join(f"{n + '/sorvex':>18}" for n in ratio_names)
    print(header)
    worst = {n: float("inf") for n in ratio_names}
    for workload, title in WORKLOADS.items():
        for size in SIZES:
            result = measure(engines, workload, size, repeat, sample_ns)
            line = f"{workload + ' ' + title:<24}{size:>5}"
            for name in engines:
                median, best = result[name]
                line += f"{f'{fmt(median)} ({fmt(best)})':>{width}}"
            for n in ratio_names:
                ratio = result[n][0] / result["sorvex"][0]
                worst[n] = min(worst[n], ratio)
                line += f"{ratio:>17.1f}×"
            print(line, flush=True)
    if "python" in worst:
        ok = worst["python"] >= PYTHON_GOAL
        print(f"slowest against the Python engine: {worst['python']:.2f}× faster (goal ≥ {PYTHON_GOAL}×): "
              f"{'met' if ok else 'MISSED'}")
    if "langgraph" in worst:
        ok = worst["langgraph"] >= LANGGRAPH_GOAL
        print(f"slowest against LangGraph: {worst['langgraph']:.0f}× faster (goal ≥ {LANGGRAPH_GOAL:.0f}×): "
              f"{'met' if ok else 'MISSED'}")


async def ready_python(state):
    return state


def entry_floor(repeat, sample_ms):
    """The least a run through any C++ entry point pays on this interpreter, against a Python coroutine.

    Awaiting `sorvex._bridge.ready(state)` makes a library coroutine (its driver object and one C++ frame),
    drives it one step and takes its result; from 3.12 on that result reaches `await` inside a StopIteration,
    as the interpreter takes results from every coroutine it did not make itself. Returns µs per await:
    (library, Python, library with a None result, which needs no exception).
    """
    from sorvex import _bridge

    ready, state = _bridge.ready, {"question": "q"}

    def batch_of(make, value):
        async def batch(runs):
            start = time.perf_counter_ns()
            for _ in range(runs):
                await make(value)
            return time.perf_counter_ns() - start

        return batch

    cases = {"library": batch_of(ready, state), "python": batch_of(ready_python, state),
             "library, None": batch_of(ready, None)}
    runs = runs_per_sample(cases["python"], sample_ms * 1_000_000)
    best = {name: float("inf") for name in cases}
    for _ in range(repeat):
        for name, batch in cases.items():
            best[name] = min(best[name], sample(batch, runs) / 1000)
    return best["library"], best["python"], best["library, None"]


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def memory(invocations=1_000_000, threads=1_000, passes=2):
    from sorvex.application.graph import END, START, GraphBuilder, node
    from sorvex.infrastructure.checkpointers import InMemoryCheckpointer

    names = chain_names(3)
    builder = GraphBuilder()
    for name in names:
        builder.add_node(name, node(step))
    for src, dst in zip([START, *names], [*names, END]):
        builder.add_edge(src, dst)
    store = InMemoryCheckpointer()
    graph = builder.compile(checkpointer=store)
    thread_ids = [f"thread-{i:04d}" for i in range(threads)]

    async def one_pass():
        for i in range(invocations):
            await graph.ainvoke({"question": "q", "i": i}, thread_id=thread_ids[i % threads])

    print(f"memory: {invocations:,} runs of the 3-node chain over {threads:,} thread ids, in-memory store")
    gc.collect()
    before = rss_kib()
    print(f"  VmRSS before          {before:>9,} KiB")
    previous = before
    for n in range(1, passes + 1):
        loop = asyncio.new_event_loop()
        start = time.perf_counter()
        try:
            loop.run_until_complete(one_pass())
        finally:
            loop.close()
        took = time.perf_counter() - start
        gc.collect()
        now = rss_kib()
        print(f"  VmRSS after pass {n}    {now:>9,} KiB  ({now - previous:+,} KiB; "
              f"{took * 1e6 / invocations:.2f} µs per run with the loop's own cost)")
        previous = now
    stored = store._store
    one = next(iter(stored.values()))
    state_bytes = sys.getsizeof(one) + sum(sys.getsizeof(v) for v in one.values())
    print(f"  stored: {len(stored):,} states of ~{state_bytes} bytes each = ~{len(stored) * state_bytes // 1024:,} KiB "
          f"(plus the store's dict)")
    growth = previous - before
    print(f"  growth over all passes: {growth:+,} KiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=9, help="samples per engine and case (default 9)")
    parser.add_argument("--sample-ms", type=float, default=40.0, help="length of one sample (default 40)")
    parser.add_argument("--memory", action="store_true", help="also run the one-million-run memory check")
    parser.add_argument("--memory-only", action="store_true", help="run only the memory check")
    parser.add_argument("--no-venv", action="store_true", help="run in this interpreter, LangGraph if present")
    parser.add_argument("--engines", default="sorvex,python,langgraph", help="comma-separated subset")
    parser.add_argument("--no-header", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.no_venv:
        ensure_venv()
    sys.path.insert(0, str(HERE))
    try:
        import sorvex
    except ImportError as e:
        sys.exit(f"sorvex is not importable ({e}); set PYTHONPATH to a build directory or install it")
    engines = [e for e in args.engines.split(",") if e]
    if "langgraph" in engines:
        try:
            from importlib.metadata import version

            import langgraph  # noqa: F401
            lg = f"LangGraph {version('langgraph')}"
        except ImportError:
            engines.remove("langgraph")
            lg = "LangGraph not installed"
    else:
        lg = "LangGraph left out"
    if not args.no_header:
        print(f"sorvex graph runs, Python {platform.python_version()}, sorvex from {Path(sorvex.__file__).parent}, "
              f"{lg}", flush=True)
    if args.memory_only:
        memory()
        return 0
    speed(engines, args.repeat, args.sample_ms)
    library, python, library_none = entry_floor(args.repeat, args.sample_ms)
    print(f"floor of this interpreter: awaiting one library coroutine that returns at once {library:.3f} µs "
          f"({library_none:.3f} µs when it returns None) against {python:.3f} µs for a Python coroutine")
    if args.memory:  # in a fresh interpreter, so that memory the timing runs freed does not hide growth
        subprocess.run([sys.executable, __file__, "--memory-only", "--no-venv", "--no-header"], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
