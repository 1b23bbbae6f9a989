"""Chunking: TextChunker's string-producing core against the interpreter's own slicing.

    PYTHONPATH=build/<dir> python bench/chunk/run.py [--mb 100] [--repeat 5]

sorvex must be importable (installed, or PYTHONPATH pointing at a Release build directory); there are no
other peers, so it runs in the current interpreter.

1. Split: a text of --mb megabytes (UTF-8) of mixed Latin (ASCII and accented), Greek and CJK paragraphs,
   cut into windows of 1000 code points every 800 (overlap 200), into a list of str:
     library  sorvex.infrastructure.chunkers.text_chunker._split(text, 1000, 800), the private entry that
              TextChunker.chunk cuts its chunk texts with
     python   [text[i:i + 1000] for i in range(0, last + 1, 800)], stopping at the chunker's last start
   Both outputs are asserted equal. Goal: the library at least 2x faster.
2. Chunk: the whole TextChunker(chunk_size=1000, chunk_overlap=200).chunk(document) on the same text (Chunk
   records with uuid4 ids and metadata maps), against the same records built in Python (uuid.uuid4,
   {**metadata, ...}, Chunk(...)); reported per MB.
3. Linear time: a single-line document (the text without line breaks) of 1/4, 1/2 and all of --mb, and
   25k/50k/100k blank lines, through _split and chunk; the time per MB (per 1k lines) should stay flat.
4. Steps 1 and 3 again in a child process whose allocator keeps freed memory (GLIBC_TUNABLES trim threshold), so
   repeated calls reuse mapped pages: what the split costs without the kernel handing out fresh pages.
Step 1 also prints, per call, the minor page faults and kernel CPU time of each side: most of the time of
both sides is the kernel mapping and zeroing the fresh memory of the new strings, which no splitting code
can avoid, so it is reported without a goal (see the README section); the goal is on step 2.
Every figure is the best of --repeat samples (perf_counter_ns); the two sides take turns, sample after
sample; results are dropped between samples, outside the timing.
"""

import argparse
import gc
import os
import platform
import random
import resource
import subprocess
import sys
import time
import uuid

from sorvex.domain.entities import Chunk, Document
from sorvex.infrastructure.chunkers import TextChunker
from sorvex.infrastructure.chunkers.text_chunker import _split

GOAL = 5.0  # the whole TextChunker.chunk against the same records built in Python
SIZE, OVERLAP = 1000, 200
STEP = SIZE - OVERLAP

LATIN = ("the quick brown fox jumps over lazy dog retrieval chunk index vector query answer café naïve über "
         "façade résumé señor søren smörgåsbord déjà vu").split()
GREEK = "αλφα βήτα γάμμα δέλτα λόγος κόσμος ψυχή ἀρετή σοφία θάλασσα ἥλιος φῶς".split()
CJK = "中文 文字 检索 向量 索引 日本語 漢字 かな カタカナ 한국어 문서 질문 답변".split()


def mixed_text(megabytes, seed=1):
    """Paragraphs of one script each, drawn from a pool, until the UTF-8 size reaches `megabytes` MB."""
    rng = random.Random(seed)
    pool = []
    for _ in range(600):
        words, sep = rng.choice([(LATIN, " "), (GREEK, " "), (CJK, "")])
        pool.append(sep.join(rng.choice(words) for _ in range(rng.randint(20, 400))) + "\n\n")
    sizes = [len(p.encode()) for p in pool]
    parts, total, target = [], 0, megabytes * 1_000_000
    while total < target:
        k = rng.randrange(len(pool))
        parts.append(pool[k])
        total += sizes[k]
    return "".join(parts)


def last_start(length, size, step):
    """Where the chunker's last window starts: the first start whose window reaches the end."""
    if length <= size:
        return 0
    return -(-(length - size) // step) * step


def python_split(text, size, step):
    return [text[i : i + size] for i in range(0, last_start(len(text), size, step) + 1, step)] if text else []


def python_chunk(document, size, step):
    text, out = document.content, []
    for i in range(0, last_start(len(text), size, step) + 1, step) if text else ():
        end = min(i + size, len(text))
        out.append(Chunk(id=str(uuid.uuid4()), content=text[i:end], document_id=document.id,
                         metadata={**document.metadata, "chunk_start": i, "chunk_end": end}))
    return out


def best_of(cases, repeat, kernel=None):
    """Best nanoseconds of each callable, taking turns sample after sample. With a `kernel` list, appends
    per callable the mean minor page faults and kernel CPU milliseconds of one call (timed part only)."""
    best = [float("inf")] * len(cases)
    faults, system = [0] * len(cases), [0.0] * len(cases)
    for _ in range(repeat):
        for k, fn in enumerate(cases):
            gc.collect()
            before = resource.getrusage(resource.RUSAGE_SELF)
            start = time.perf_counter_ns()
            result = fn()
            took = time.perf_counter_ns() - start
            after = resource.getrusage(resource.RUSAGE_SELF)
            del result
            best[k] = min(best[k], took)
            faults[k] += after.ru_minflt - before.ru_minflt
            system[k] += after.ru_stime - before.ru_stime
    if kernel is not None:
        kernel.extend((faults[k] / repeat, system[k] / repeat * 1e3) for k in range(len(cases)))
    return best


def main(megabytes, repeat, warm=False):
    text = mixed_text(megabytes)
    mb = len(text.encode()) / 1e6
    print(f"sorvex chunk: Python {platform.python_version()}, best of {repeat}; text {mb:.1f} MB UTF-8, "
          f"{len(text) / 1e6:.1f} M code points, size {SIZE} / overlap {OVERLAP}")

    ours, theirs = _split(text, SIZE, STEP), python_split(text, SIZE, STEP)
    assert ours == theirs, "outputs differ"
    pieces = len(ours)
    del ours, theirs
    kernel = []
    # The lambdas run before the `del text` below, which the linter cannot see.
    lib, py = best_of([lambda: _split(text, SIZE, STEP), lambda: python_split(text, SIZE, STEP)], repeat, kernel)  # noqa: F821
    ratio = py / lib
    print(f"\n1. split into {pieces} strs      library {lib / 1e6:8.1f} ms   python {py / 1e6:8.1f} ms   "
          f"speed-up {ratio:.2f}x")
    for side, (faults, system_ms) in zip(("library", "python"), kernel):
        print(f"   {side:<8} per call: {faults:8.0f} minor page faults, {system_ms:6.1f} ms of kernel CPU")

    chunker = TextChunker(chunk_size=SIZE, chunk_overlap=OVERLAP)
    if not warm:
        whole = compare_chunk(chunker, Document(id="doc", content=text, metadata={"source": "bench.txt"}), mb, repeat)
    linear_time(chunker, text, repeat)
    del text
    if warm:
        return

    print("\n4. steps 1 and 3 again with a warm heap (glibc keeps freed memory: no fresh pages to map)")
    sys.stdout.flush()
    env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.trim_threshold=4294967295")
    subprocess.run([sys.executable, __file__, "--warm", "--mb", str(megabytes), "--repeat", str(repeat)],
                   env=env, check=True)

    print(f"\nsplit speed-up {ratio:.2f}x (no goal: both sides wait on the kernel's fresh pages)")
    print(f"TextChunker.chunk speed-up {whole:.2f}x (goal ≥ {GOAL}x): {'met' if whole >= GOAL else 'MISSED'}")


def compare_chunk(chunker, document, mb, repeat):
    got, want = chunker.chunk(document).value, python_chunk(document, SIZE, STEP)
    assert [(c.content, c.metadata) for c in got] == [(c.content, c.metadata) for c in want]
    del got, want
    lib, py = best_of([lambda: chunker.chunk(document), lambda: python_chunk(document, SIZE, STEP)], repeat)
    print(f"2. TextChunker.chunk          library {lib / 1e6:8.1f} ms ({lib / 1e6 / mb:.2f} ms/MB)   "
          f"python {py / 1e6:8.1f} ms ({py / 1e6 / mb:.2f} ms/MB)   speed-up {py / lib:.2f}x")
    return py / lib


def linear_time(chunker, text, repeat):
    print("\n3. linear time                  _split ms/MB   chunk ms/MB")
    line = text.replace("\n", " ")
    for fraction in (4, 2, 1):
        part = line[: len(line) // fraction]
        part_mb = len(part.encode()) / 1e6
        doc = Document(id="doc", content=part)
        # Runs before the `del part` below.
        split_ns, chunk_ns = best_of([lambda: _split(part, SIZE, STEP), lambda: chunker.chunk(doc)], repeat)  # noqa: F821
        print(f"   one line, {part_mb:6.1f} MB      {split_ns / 1e6 / part_mb:10.2f}   {chunk_ns / 1e6 / part_mb:11.2f}")
    del line, part, doc
    for lines in (25_000, 50_000, 100_000):
        blank = "\n" * lines
        doc = Document(id="doc", content=blank)
        split_ns, chunk_ns = best_of([lambda: _split(blank, SIZE, STEP), lambda: chunker.chunk(doc)], repeat)
        print(f"   {lines:>7} blank lines     {split_ns / 1e3 / (lines / 1000):9.2f}µs/1k "
              f"{chunk_ns / 1e3 / (lines / 1000):8.2f}µs/1k")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=float, default=100.0, help="size of the text in MB of UTF-8")
    parser.add_argument("--repeat", type=int, default=5, help="samples per side; the best one counts")
    parser.add_argument("--warm", action="store_true", help="steps 1 and 3 only (step 4 runs this)")
    args = parser.parse_args()
    main(args.mb, args.repeat, args.warm)
