"""A C++ loop awaiting Python `async def` nodes, against the same loop written in Python.

    python bench/bridge/run.py [--repeat 11] [--sample-ms 20]

sorvex must be importable (installed, or PYTHONPATH pointing at a build directory). Both loops run in
the same event loop, sample after sample in turn; each figure is the best sample, in microseconds per
run of the whole chain, from the call that makes the coroutine to its result. The ratio is
library / Python: the goal is at most 1.5. `_bridge.chain` is bound to the C API directly, so the
figures are the bridge's own; a pybind11-bound entry point adds its dispatch (about 0.1 µs a call).

For nodes that return at once it also times the interpreter's floor, `_bridge.send_each`: a plain C
function that calls each node and drives its coroutine with one bare C-level send (`PyIter_Send`), with
no coroutine of its own around the loop. Entering a Python frame from C costs more than `await` does
inside the interpreter's own loop (which runs the callee's frame in place), so "floor/python" is the
least a C++ loop over Python nodes can cost against the Python loop on this interpreter.
"""

import argparse
import asyncio
import platform
import time

from sorvex import _bridge

GOAL = 1.5
SIZES = (3, 20, 200)


async def immediate(state):
    return state + 1


async def sleeping(state):
    await asyncio.sleep(0)
    return state + 1


KINDS = {"return at once": immediate, "sleep(0)": sleeping}


async def python_chain(nodes, state):
    for node in nodes:
        state = await node(state)
    return state


library_chain = _bridge.chain  # awaited directly, as python_chain is


def floor_chain(nodes, state):
    """Marks the bare C-level sends (`_bridge.send_each`), called rather than awaited."""


async def time_runs(chain, nodes, runs):
    """Nanoseconds per run over `runs` runs back to back."""
    if chain is floor_chain:
        send_each = _bridge.send_each
        start = time.perf_counter_ns()
        for _ in range(runs):
            send_each(nodes, 0)
        return (time.perf_counter_ns() - start) / runs
    start = time.perf_counter_ns()
    for _ in range(runs):
        await chain(nodes, 0)
    return (time.perf_counter_ns() - start) / runs


async def runs_per_sample(nodes, sample_ns):
    """How many runs of the slower loop fill one sample."""
    runs = 1
    while True:
        took = max([await time_runs(chain, nodes, runs) for chain in (python_chain, library_chain)]) * runs
        if took >= sample_ns / 4:
            return max(1, int(runs * sample_ns / took))
        runs *= 4


async def compare(nodes, repeat, sample_ns, floor):
    assert await library_chain(nodes, 0) == await python_chain(nodes, 0) == len(nodes)
    runs = await runs_per_sample(nodes, sample_ns)
    best = {python_chain: float("inf"), library_chain: float("inf")}
    if floor:
        assert _bridge.send_each(nodes, 0) == len(nodes)
        best[floor_chain] = float("inf")
    for _ in range(repeat):
        for chain in best:
            best[chain] = min(best[chain], await time_runs(chain, nodes, runs))
    return {chain: ns / 1000 for chain, ns in best.items()}


async def main(repeat, sample_ms):
    print(f"sorvex bridge: C++ chain vs Python loop, Python {platform.python_version()} "
          f"({platform.python_implementation()}), best of {repeat}")
    print(f"{'nodes':>5}  {'node':<15}{'library µs':>12}{'python µs':>12}{'library/python':>16}"
          f"{'floor µs':>10}{'floor/python':>14}")
    worst = 0.0
    floors = []
    for kind, node in KINDS.items():
        for size in SIZES:
            floor = node is immediate
            best = await compare([node] * size, repeat, sample_ms * 1_000_000, floor)
            library, python = best[library_chain], best[python_chain]
            ratio = library / python
            worst = max(worst, ratio)
            line = f"{size:>5}  {kind:<15}{library:>12.2f}{python:>12.2f}{ratio:>15.2f}×"
            if floor:
                floors.append(best[floor_chain] / python)
                line += f"{best[floor_chain]:>10.2f}{floors[-1]:>13.2f}×"
            print(line)
    print(f"the interpreter's floor (bare C-level sends / Python await): {min(floors):.2f}-{max(floors):.2f}×")
    print(f"worst ratio {worst:.2f}× (goal ≤ {GOAL}×): {'met' if worst <= GOAL else 'MISSED'}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=11, help="samples per loop; the best one counts")
    parser.add_argument("--sample-ms", type=float, default=20.0, help="length of one sample")
    args = parser.parse_args()
    asyncio.run(main(args.repeat, args.sample_ms))
