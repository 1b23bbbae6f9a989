"""Vector search: sorvex's InMemoryVectorStore against numpy brute force, LangChain's in-memory store and the
machine's memory bandwidth.

    PYTHONPATH=build/<dir> python bench/vector/run.py [--sizes 10000,100000,1000000] [--repeat 7]
        [--langchain-max 100000] [--no-settle]

The first run creates bench/.venv if it is missing (from the interpreter that starts it, which must be the
Python version sorvex was built for), installs the pinned peers of bench/vector/requirements.txt into it, and
re-runs itself there; sorvex comes from PYTHONPATH. `--no-venv` runs in the current interpreter (numpy is then
required; LangChain is left out when it is not installed).

Data: N random float32 vectors of 384 components (N = 10,000, 100,000 and 1,000,000), each chunk with metadata
{"shard": i % 10}; eight random query vectors, used in turn. Cases, top-10 by cosine:
  no filter   every stored vector is scored
  filter      MetadataFilter(must={"shard": 3}): 10% of the rows match
Peers:
  numpy       brute force over one contiguous float32 matrix with the rows' norms precomputed: matrix @ query,
              divided by the norms, argpartition, then the 10 sorted by score and row; on one BLAS thread and
              on as many as the store's scan threads (threadpoolctl sets the count around each measurement).
              With the filter, numpy does the same
              work as the store: it builds the row mask per query from the chunks' metadata
              ("numpy, mask per query"); "numpy, mask column" takes the mask from a column computed once,
              outside the timing (numpy's best case, shown for information).
  faiss       IndexFlatIP over the rows normalised beforehand (the query is normalised per search), on one
              thread and on the store's scan thread count (no filter).
  langchain   langchain_core.vectorstores.InMemoryVectorStore.similarity_search_by_vector (its filter is a
              function of the document), at sizes up to --langchain-max only (its store keeps Python lists and
              builds a numpy array from all of them on every search; 1M would take ~12 GB and minutes).
  read        a C++ streaming read (g++ -O3, compiled by this script into a temporary folder) of the bytes a
              no-filter search reads (N x 384 x 4, the numpy matrix), on the store's scan thread count and on
              one thread: an engine of its own, each sample taken right after the store's sample on as many
              threads, so the store's share of the bandwidth (the median over the samples of read time / search
              time) compares two figures taken under the same load.
"sorvex, 1 thread" is the store with its scan restricted to one thread; "1 thread" rows of the peers likewise.
The engines take turns, sample after sample; a sample runs the search enough times to last --sample-ms.
Before each sample the script waits until the process's other threads are idle: OpenBLAS's and OpenMP's
workers spin on their CPUs for up to a few hundred milliseconds after numpy's or FAISS's call returns, and
timed at once the next engine shares its CPUs with them (the store's filtered search on all threads looked
3-4x slower than it is; --no-settle shows it);
cells are milliseconds per search, median of the samples with the best in brackets; ratios are of the medians
(peer time / sorvex time). Also measured: adding 100,000 vectors (from a float32 numpy matrix and from lists
of Python floats), vectors per second, in one call and in batches of 64 (one coroutine awaiting aadd_chunks
batch after batch, as the Indexer does), with the ratio batches / one call.
Goals: on one thread, >= 1.2x FAISS IndexFlatIP on one thread; on all threads, no-filter searches at >= 80% of
the read's bandwidth up to 100k and >= 90% at 1M, and >= 1.3x numpy on as many threads; a 10% filter no slower
than no filter (on one thread and on all threads, 100k) and >= 100x LangChain; adding in batches of 64 takes
<= 1.5x the time of one call.
"""

import argparse
import asyncio
import gc
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
VENV = HERE.parent / ".venv"
REQUIREMENTS = HERE / "requirements.txt"

DIM = 384
TOP_K = 10
QUERIES = 8
BANDWIDTH_GOALS = {100_000: 0.80, 1_000_000: 0.90}  # other sizes: the goal of the nearest size below
FAISS_GOAL = 1.2  # one thread
NUMPY_GOAL = 1.3  # all threads
FILTER_GOAL = 1.0  # filtered time <= unfiltered time, at 100k
LANGCHAIN_GOAL = 100.0
ADD_BATCH = 64
ADD_BATCH_GOAL = 1.5


def ensure_venv():
    """Re-runs this script inside bench/.venv, creating it when missing and installing the pinned peers."""
    if Path(sys.prefix).resolve() == VENV.resolve():
        return
    python = VENV / "bin" / "python"
    stamp = VENV / ".vector-requirements"
    wanted = f"python {platform.python_version()}\n{REQUIREMENTS.read_text()}"
    same_python = False
    if python.exists():
        out = subprocess.run([str(python), "-c", "import platform; print(platform.python_version())"],
                             capture_output=True, text=True)
        same_python = out.returncode == 0 and out.stdout.strip() == platform.python_version()
    if not same_python:  # a new venv, or one made by another interpreter: sorvex is built for this one
        subprocess.check_call([sys.executable, "-m", "venv", "--clear", str(VENV)])
    if not stamp.exists() or stamp.read_text() != wanted:
        subprocess.check_call([str(python), "-m", "pip", "install", "-q", "-r", str(REQUIREMENTS)])
        stamp.write_text(wanted)
    os.execv(str(python), [str(python), __file__, *sys.argv[1:]])


# ---- memory bandwidth: a C++ streaming read -------------------------------------------------------------

BANDWIDTH_SOURCE = r"""
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

static std::uint64_t sum(const std::uint64_t* p, std::size_t n) {
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  for (std::size_t i = 0; i + 4 <= n; i += 4) { a += p[i]; b += p[i + 1]; c += p[i + 2]; d += p[i + 3]; }
  return a + b + c + d;
}

// Reads n words from p once, split into `threads` contiguous parts read at the same time.
extern "C" std::uint64_t stream_read(const std::uint64_t* p, std::size_t n, unsigned threads) {
  std::vector<std::uint64_t> sums(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < threads; ++t) {
    workers.emplace_back([&, t] { sums[t] = sum(p + n * t / threads, n * (t + 1) / threads - n * t / threads); });
  }
  sums[0] = sum(p, n / threads);
  for (auto& w : workers) w.join();
  std::uint64_t total = 0;
  for (auto s : sums) total += s;
  return total;
}
"""


class StreamRead:
    """The machine's memory bandwidth for the bytes a search reads: a C++ streaming read (g++ -O3, compiled once
    into a temporary folder and loaded with ctypes, which lets go of the GIL while it runs) over the same number
    of bytes as the stored vectors (the numpy matrix of the same rows), on the given number of threads. It is an
    engine of its own, timed in the same samples as the searches, so load that slows the searches slows it too."""

    library = None

    def __init__(self, matrix, threads):
        import ctypes

        if StreamRead.library is None:
            StreamRead.folder = tempfile.TemporaryDirectory(prefix="sorvex-bandwidth-")
            folder = StreamRead.folder.name
            source = Path(folder) / "stream.cpp"
            source.write_text(BANDWIDTH_SOURCE)
            binary = Path(folder) / "stream.so"
            subprocess.check_call(["g++", "-O3", "-march=native", "-std=c++17", "-pthread", "-shared", "-fPIC",
                                   str(source), "-o", str(binary)])
            StreamRead.library = ctypes.CDLL(str(binary))
            StreamRead.library.stream_read.restype = ctypes.c_uint64
            StreamRead.library.stream_read.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint]
        self.matrix, self.read_threads = matrix, threads
        self.pointer, self.words = matrix.ctypes.data, matrix.nbytes // 8

    def run(self, i):
        StreamRead.library.stream_read(self.pointer, self.words, self.read_threads)


def settle(step=0.02, idle=0.1, limit=2.0):
    """Waits until the process's other threads are idle: BLAS and OpenMP workers keep spinning on their CPUs for
    a while after a call returns, and would slow the engine timed next. Returns once the process used less than
    `idle` of one CPU over `step` seconds (the waiting thread itself sleeps), or after `limit` seconds; returns
    the seconds waited."""
    start = time.perf_counter()
    while True:
        cpu = time.process_time()
        time.sleep(step)
        if time.process_time() - cpu < idle * step or time.perf_counter() - start > limit:
            return time.perf_counter() - start


# ---- the engines ----------------------------------------------------------------------------------------


def make_data(n, seed=1):
    import numpy as np

    rng = np.random.default_rng(seed)
    matrix = rng.standard_normal((n, DIM), dtype=np.float32)
    queries = rng.standard_normal((QUERIES, DIM), dtype=np.float32).astype(np.float64)
    return matrix, queries


def build_sorvex(matrix):
    from sorvex.domain.entities import Chunk
    from sorvex.infrastructure.vector_stores import InMemoryVectorStore

    chunks = [Chunk(id=f"c{i}", content="", document_id="d", metadata={"shard": i % 10}) for i in range(len(matrix))]
    store = InMemoryVectorStore()
    result = asyncio.run(store.aadd_chunks(chunks, matrix))
    assert type(result).__name__ == "Ok", result
    return store, chunks


class SorvexSearch:
    def __init__(self, store, queries, flt, threads=None):
        self.store, self.flt, self.threads = store, flt, threads
        self.queries = [list(map(float, q)) for q in queries]
        self.loop = asyncio.new_event_loop()
        from sorvex.infrastructure.vector_stores import in_memory

        self.module = in_memory
        self.default_threads = in_memory._scan_threads()

    def run(self, i):
        if self.threads:
            self.module._scan_threads(self.threads)
        try:
            result = self.loop.run_until_complete(
                self.store.asimilarity_search(embedding=self.queries[i % QUERIES], top_k=TOP_K,
                                              metadata_filter=self.flt))
        finally:
            if self.threads:
                self.module._scan_threads(0)
        return [int(c.id[1:]) for c in result.value]


class NumpySearch:
    """Brute force over the contiguous float32 matrix with precomputed norms, as the store does it."""

    def __init__(self, matrix, queries, metadatas, mode, threads=1):
        import numpy as np

        self.np = np
        self.threads = threads  # BLAS threads, set around each sample
        self.matrix = matrix
        self.norms = np.linalg.norm(matrix.astype(np.float64), axis=1)
        self.queries = [q.astype(np.float32) for q in queries]
        self.qnorms = [float(np.linalg.norm(q)) for q in queries]
        self.metadatas = metadatas
        self.mode = mode  # None, "per query" or "column"
        if mode == "column":
            self.rows = np.flatnonzero(np.fromiter((m.get("shard") == 3 for m in metadatas), bool, len(metadatas)))

    def run(self, i):
        np = self.np
        q, qn = self.queries[i % QUERIES], self.qnorms[i % QUERIES]
        if self.mode is None:
            rows, m, norms = None, self.matrix, self.norms
        else:
            if self.mode == "per query":
                mask = np.fromiter((m.get("shard") == 3 for m in self.metadatas), bool, len(self.metadatas))
                rows = np.flatnonzero(mask)
            else:
                rows = self.rows
            m, norms = self.matrix[rows], self.norms[rows]
        scores = (m @ q) / (norms * qn)
        k = min(TOP_K, len(scores))
        top = np.argpartition(-scores, k - 1)[:k]
        top = top[np.lexsort((top, -scores[top]))]
        return (top if rows is None else rows[top]).tolist()


class FaissSearch:
    """IndexFlatIP over normalised rows: the inner product of normalised vectors is their cosine."""

    def __init__(self, index, queries, threads):
        import faiss
        import numpy as np

        self.faiss, self.index, self.threads = faiss, index, threads
        self.queries = [(q / np.linalg.norm(q)).astype(np.float32)[None, :] for q in queries]

    def run(self, i):
        self.faiss.omp_set_num_threads(self.threads)
        _, ids = self.index.search(self.queries[i % QUERIES], TOP_K)
        return ids[0].tolist()


def build_faiss(matrix):
    import faiss
    import numpy as np

    normalised = (matrix / np.linalg.norm(matrix.astype(np.float64), axis=1, keepdims=True)).astype(np.float32)
    index = faiss.IndexFlatIP(matrix.shape[1])
    index.add(normalised)
    return index


def build_langchain(matrix):
    from langchain_core.documents import Document
    from langchain_core.embeddings import Embeddings
    from langchain_core.vectorstores import InMemoryVectorStore as LCStore

    vectors = matrix.astype("float64").tolist()

    class Prepared(Embeddings):
        """Hands the store the prepared vectors, in order."""

        def embed_documents(self, texts):
            return vectors[: len(texts)]

        def embed_query(self, text):
            raise NotImplementedError

    store = LCStore(embedding=Prepared())
    docs = [Document(page_content="", metadata={"shard": i % 10}) for i in range(len(vectors))]
    store.add_documents(docs, ids=[f"c{i}" for i in range(len(vectors))])
    return store


class LangchainSearch:
    def __init__(self, store, queries, filtered):
        self.store = store
        self.queries = [list(map(float, q)) for q in queries]
        self.filter = (lambda doc: doc.metadata.get("shard") == 3) if filtered else None

    def run(self, i):
        docs = self.store.similarity_search_by_vector(self.queries[i % QUERIES], k=TOP_K, filter=self.filter)
        return [int(d.id[1:]) for d in docs]


# ---- timing ---------------------------------------------------------------------------------------------


def sample(engine, sample_ms, counter, blas, waits):
    """Runs the engine's search until the sample lasts sample_ms; returns ms per search. Peers run with their
    thread pools limited to the engine's thread count, set before the clock starts and followed by two searches
    outside the timing (OpenBLAS rebuilds its workers' buffers on the first call after a change of thread count,
    which cost tens of milliseconds); unless `waits` is None, the clock then starts once the process's other
    threads are idle (see settle), and the seconds waited are appended to `waits`."""
    if blas is not None and getattr(engine, "threads", None) and not isinstance(engine, SorvexSearch):
        with blas.limit(limits=engine.threads):
            for _ in range(2):
                engine.run(counter[0])
            if waits is not None:
                waits.append(settle())
            return timed(engine, sample_ms, counter)
    if waits is not None:
        waits.append(settle())
    return timed(engine, sample_ms, counter)


def timed(engine, sample_ms, counter):
    runs, start = 0, time.perf_counter_ns()
    while True:
        engine.run(counter[0])
        counter[0] += 1
        runs += 1
        elapsed = time.perf_counter_ns() - start
        if elapsed >= sample_ms * 1e6:
            return elapsed / runs / 1e6


def cell(times):
    return f"{statistics.median(times):9.2f} [{min(times):8.2f}]"


def measure_adds(n, matrix, repeat):
    """Adds n vectors to a new store, from a float32 matrix and from lists of floats, each in one call and in
    batches of ADD_BATCH; returns n and the median seconds per (source, "one call" | "batches")."""
    from sorvex.domain.entities import Chunk
    from sorvex.infrastructure.vector_stores import InMemoryVectorStore

    n = min(n, len(matrix))
    sub = matrix[:n]
    lists = sub.astype("float64").tolist()
    chunks = [Chunk(id=f"c{i}", content="", document_id="d", metadata={"shard": i % 10}) for i in range(n)]
    sources = {"numpy matrix": sub, "lists of floats": lists}
    batches = {
        name: [(chunks[i : i + ADD_BATCH], vectors[i : i + ADD_BATCH]) for i in range(0, n, ADD_BATCH)]
        for name, vectors in sources.items()
    }

    async def one_call(store, vectors):
        result = await store.aadd_chunks(chunks, vectors)
        assert type(result).__name__ == "Ok", result

    async def in_batches(store, parts):
        for part_chunks, part_vectors in parts:
            result = await store.aadd_chunks(part_chunks, part_vectors)
            assert type(result).__name__ == "Ok", result

    seconds = {(name, how): [] for name in sources for how in ("one call", "batches")}
    loop = asyncio.new_event_loop()
    for _ in range(repeat):
        for name, vectors in sources.items():
            for how in ("one call", "batches"):
                store = InMemoryVectorStore()
                work = one_call(store, vectors) if how == "one call" else in_batches(store, batches[name])
                start = time.perf_counter_ns()
                loop.run_until_complete(work)
                seconds[(name, how)].append((time.perf_counter_ns() - start) / 1e9)
                assert len(store._chunks) == n
                del store
                gc.collect()
    loop.close()
    return n, {key: statistics.median(t) for key, t in seconds.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="10000,100000,1000000",
                        help="stored vector counts (default 10000,100000,1000000)")
    parser.add_argument("--repeat", type=int, default=7, help="samples per engine and case (default 7)")
    parser.add_argument("--sample-ms", type=float, default=100.0, help="length of one sample (default 100)")
    parser.add_argument("--langchain-max", type=int, default=100000, help="largest size LangChain runs at")
    parser.add_argument("--no-settle", action="store_true",
                        help="time the engines back to back, without waiting for the peers' workers to go idle")
    parser.add_argument("--no-venv", action="store_true", help="run in this interpreter")
    args = parser.parse_args()
    if not args.no_venv:
        ensure_venv()
    # FAISS searches one query on one thread whatever its thread count; with more, its idle OpenMP workers spin
    # between searches (GNU OpenMP's default), and on a shared machine a spinning worker that lands on the
    # searching thread's CPU made "faiss, all threads" 1-20x slower than on one thread from sample to sample.
    # Passive workers sleep instead; set before FAISS loads its OpenMP runtime.
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

    import numpy as np

    import sorvex
    from sorvex.domain.entities import MetadataFilter
    from sorvex.infrastructure.vector_stores import in_memory

    try:
        import langchain_core  # noqa: F401

        have_langchain = True
    except ImportError:
        have_langchain = False

    threads = in_memory._scan_threads()
    print(f"sorvex vector search, Python {platform.python_version()}, numpy {np.__version__}, sorvex from "
          f"{Path(sorvex.__file__).parent}, {os.cpu_count()} CPUs, scan threads {threads}")
    if os.cpu_count() != threads:
        print(f"(the process may use {threads} of the machine's CPUs: its affinity or its CPU quota)")

    n_add, add_seconds = measure_adds(100_000, make_data(100_000, seed=2)[0], 5)
    add_ratios = {}
    print(f"adding {n_add:,} vectors of {DIM} (median of 5):")
    for name in ("numpy matrix", "lists of floats"):
        one, batched = add_seconds[(name, "one call")], add_seconds[(name, "batches")]
        add_ratios[name] = batched / one
        print(f"    from {name:<16} one call {one * 1e3:8.1f} ms ({n_add / one:12,.0f} vectors/s), "
              f"batches of {ADD_BATCH} {batched * 1e3:8.1f} ms: ratio {batched / one:5.2f}")
    gc.collect()

    from threadpoolctl import ThreadpoolController

    blas = ThreadpoolController()
    flt = MetadataFilter(must={"shard": 3})
    results, waits = [], []
    all_t = f"{threads} threads"
    print(f"\nms per top-{TOP_K} search: median of {args.repeat} samples (best in brackets); ratio = peer / sorvex "
          f"on as many threads")
    for n in [int(s) for s in args.sizes.split(",")]:
        matrix, queries = make_data(n)
        store, chunks = build_sorvex(matrix)
        metadatas = [c.metadata for c in chunks]
        index = build_faiss(matrix)
        lc = build_langchain(matrix) if have_langchain and n <= args.langchain_max else None
        for filtered in (False, True):
            f = flt if filtered else None
            mode = "per query" if filtered else None
            engines = {
                f"sorvex, {all_t}": SorvexSearch(store, queries, f),
                "sorvex, 1 thread": SorvexSearch(store, queries, f, threads=1),
                f"numpy, {all_t}": NumpySearch(matrix, queries, metadatas, mode, threads=threads),
                "numpy, 1 thread": NumpySearch(matrix, queries, metadatas, mode, threads=1),
            }
            if filtered:
                engines["numpy, mask column, 1 thread"] = NumpySearch(matrix, queries, metadatas, "column")
            else:
                engines[f"faiss, {all_t}"] = FaissSearch(index, queries, threads)
                engines["faiss, 1 thread"] = FaissSearch(index, queries, 1)
                engines[f"read, {all_t}"] = StreamRead(matrix, threads)
                engines["read, 1 thread"] = StreamRead(matrix, 1)
            if lc is not None:
                engines["langchain"] = LangchainSearch(lc, queries, filtered)
            # every engine finds the same ten rows
            reference = engines["numpy, 1 thread"].run(0)
            for name, engine in engines.items():
                if not name.startswith("read"):
                    got = engine.run(0)
                    assert got == reference, (name, got, reference)
            times = {name: [] for name in engines}
            counters = {name: [0] for name in engines}
            # each read right after the search whose bytes it reads, so the two see the same load
            beside = [f"sorvex, {all_t}", f"read, {all_t}", "sorvex, 1 thread", "read, 1 thread"]
            order = [name for name in beside if name in engines] + [name for name in engines if name not in beside]
            for _ in range(args.repeat):
                for name in order:
                    engine = engines[name]
                    budget = args.sample_ms if name != "langchain" else 1.0  # langchain: one search per sample
                    times[name].append(sample(engine, budget, counters[name], blas, None if args.no_settle else waits))
            med = {name: statistics.median(t) for name, t in times.items()}
            share = {}  # the store's share of the bandwidth: the median over samples of read time / search time
            if not filtered:
                for mine in (f"sorvex, {all_t}", "sorvex, 1 thread"):
                    read = times[mine.replace("sorvex", "read")]
                    share[mine] = statistics.median(r / t for r, t in zip(read, times[mine]))
            case = f"{n:>9,} x {DIM}  {'filter 10%' if filtered else 'no filter '}"
            print(f"{case}", flush=True)
            for name in engines:
                one = name.endswith("1 thread")
                mine = "sorvex, 1 thread" if one else f"sorvex, {all_t}"
                gbs = n * DIM * 4 / (med[name] / 1e3) / 1e9
                if name.startswith("read"):
                    extra = f"  {gbs:5.1f} GB/s"
                elif name.startswith("sorvex"):
                    extra = ""
                    if not filtered:
                        extra = f"  {gbs:5.1f} GB/s = {share[name]:4.0%} of the read beside it"
                else:
                    extra = f"  ratio {med[name] / med[mine]:8.2f}"
                print(f"    {name:<30}{cell(times[name])}{extra}", flush=True)
            results.append((n, filtered, med, share))
        del store, chunks, metadatas, lc, engines, matrix, index
        gc.collect()

    print()
    if waits:
        print(f"between samples, the peers' worker threads took {statistics.mean(waits) * 1e3:.0f} ms on average "
              f"(at most {max(waits) * 1e3:.0f} ms) to go idle\n")
    ok = True
    for name, ratio in add_ratios.items():
        ok &= ratio <= ADD_BATCH_GOAL
        print(f"adding {n_add:,} from {name}: batches of {ADD_BATCH} take {ratio:.2f}x one call "
              f"(goal <= {ADD_BATCH_GOAL}x)")
    unfiltered, unfiltered_one = {}, {}
    for n, filtered, med, share in results:
        mine, one = med[f"sorvex, {all_t}"], med["sorvex, 1 thread"]
        if not filtered:
            unfiltered[n], unfiltered_one[n] = mine, one
            goal = BANDWIDTH_GOALS[max([size for size in BANDWIDTH_GOALS if size <= n] or [min(BANDWIDTH_GOALS)])]
            share = share[f"sorvex, {all_t}"]
            r1 = med["faiss, 1 thread"] / one
            rn = med[f"numpy, {all_t}"] / mine
            ok &= share >= goal and r1 >= FAISS_GOAL and rn >= NUMPY_GOAL
            print(f"{n:>9,} no filter, 1 thread: {r1:.2f}x FAISS IndexFlatIP (goal >= {FAISS_GOAL}x), "
                  f"{med['numpy, 1 thread'] / one:.2f}x numpy")
            print(f"{n:>9,} no filter, {all_t}: {share:.0%} of the bandwidth of a read of the same bytes "
                  f"(goal >= {goal:.0%}), "
                  f"{rn:.2f}x numpy (goal >= {NUMPY_GOAL}x)")
        else:
            line = f"{n:>9,} filter 10%, 1 thread: {one:.2f} ms vs {unfiltered_one.get(n, float('nan')):.2f} ms unfiltered"
            if n == 100_000 and n in unfiltered_one:
                ok &= one <= unfiltered_one[n] * FILTER_GOAL
                line += " (goal: no slower)"
            print(line)
            line = f"{n:>9,} filter 10%, {all_t}: {mine:.2f} ms vs {unfiltered.get(n, float('nan')):.2f} ms unfiltered"
            if n == 100_000 and n in unfiltered:
                ok &= mine <= unfiltered[n] * FILTER_GOAL
                line += " (goal: no slower)"
            line += f", {med[f'numpy, {all_t}'] / mine:.2f}x numpy mask per query"
            if "langchain" in med:
                rl = med["langchain"] / mine
                ok &= rl >= LANGCHAIN_GOAL
                line += f", {rl:,.0f}x LangChain (goal >= {LANGCHAIN_GOAL:.0f}x)"
            print(line)
    print(f"goals met: {'yes' if ok else 'no'}")


if __name__ == "__main__":
    main()
