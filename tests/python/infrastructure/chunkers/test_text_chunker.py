"""TextChunker: fixed-size windows over code points, chunk records, validation and the error path."""

import inspect
import os
import random
import re
import sys

import pytest

from sorvex.domain.entities import Chunk, Document
from sorvex.domain.interfaces.chunker import BaseChunker
from sorvex.infrastructure.chunkers import TextChunker
from sorvex.infrastructure.chunkers.text_chunker import _split
from sorvex.shared.errors import ChunkingError
from sorvex.shared.result import Err, Ok

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def windows(length, size, step):
    """The (start, end) windows the chunker promises, by the plain loop."""
    out, start = [], 0
    while start < length:
        end = min(start + size, length)
        out.append((start, end))
        if end == length:
            break
        start += step
    return out


def chunks_of(text, size=1000, overlap=0, **document):
    result = TextChunker(chunk_size=size, chunk_overlap=overlap).chunk(Document(id="doc", content=text, **document))
    assert type(result) is Ok, result
    return result.value


@pytest.mark.parametrize(
    "length, size, overlap, expected",
    [
        (2500, 1000, 200, [(0, 1000), (800, 1800), (1600, 2500)]),
        (12, 10, 9, [(0, 10), (1, 11), (2, 12)]),
        (2000, 1000, 0, [(0, 1000), (1000, 2000)]),
        (1001, 1000, 200, [(0, 1000), (800, 1001)]),
        (10, 1000, 0, [(0, 10)]),
        (0, 1000, 0, []),
    ],
)
def test_windows(length, size, overlap, expected):
    text = "".join(chr(ord("a") + i % 26) for i in range(length))
    chunks = chunks_of(text, size, overlap)
    assert [(c.metadata["chunk_start"], c.metadata["chunk_end"]) for c in chunks] == expected
    assert [c.content for c in chunks] == [text[s:e] for s, e in expected]
    assert all(type(c) is Chunk and c.document_id == "doc" and c.score == 0.0 for c in chunks)
    assert _split(text, size, size - overlap) == [text[s:e] for s, e in expected]


ALPHABETS = {
    "ascii": "abc xyz\n",
    "latin-1": "aéßÿ ",
    "greek": "αβγ Ω",
    "cjk": "中文字",
    "emoji": "😀🎉",
    "lone surrogate": "\ud800\udfff",
}


def mixed_text(rng, length, alphabets):
    """Runs of characters from the given alphabets, so windows of every storage class occur."""
    out = []
    while len(out) < length:
        letters = ALPHABETS[rng.choice(alphabets)]
        out.extend(rng.choice(letters) for _ in range(rng.randint(1, 40)))
    return "".join(out[:length])


@pytest.mark.parametrize(
    "alphabets",
    [
        ["ascii"],
        ["ascii", "latin-1"],
        ["ascii", "greek"],
        ["latin-1", "cjk"],
        ["ascii", "latin-1", "greek", "cjk"],
        ["ascii", "emoji"],
        ["ascii", "lone surrogate", "cjk"],
        list(ALPHABETS),
    ],
)
def test_every_piece_is_the_python_slice_down_to_its_storage(alphabets):
    rng = random.Random(str(alphabets))
    for _ in range(60):
        text = mixed_text(rng, rng.choice([0, 1, 7, 50, 333, 2000]), alphabets)
        size = rng.randint(1, 120)
        step = rng.randint(1, size)
        expected = [text[s:e] for s, e in windows(len(text), size, step)]
        pieces = _split(text, size, step)
        assert pieces == expected
        # the same compact storage as the interpreter's slice: kind, ASCII flag, size
        assert [sys.getsizeof(p) for p in pieces] == [sys.getsizeof(p) for p in expected]
        assert [hash(p) for p in pieces] == [hash(p) for p in expected]
        assert all(type(p) is str for p in pieces)


@pytest.mark.parametrize("size, overlap", [(1000, 200), (4096, 0), (7, 6), (100_000, 1)])
def test_long_texts_of_mixed_scripts(size, overlap):
    # Long enough that the chunker lets other threads run while it measures and copies.
    rng = random.Random(size)
    text = mixed_text(rng, 300_000, list(ALPHABETS))
    step = size - overlap
    expected = windows(len(text), size, step)
    pieces = _split(text, size, step)
    assert pieces == [text[s:e] for s, e in expected]
    assert [sys.getsizeof(p) for p in pieces] == [sys.getsizeof(text[s:e]) for s, e in expected]
    chunks = chunks_of(text, size, overlap)
    assert [(c.metadata["chunk_start"], c.metadata["chunk_end"]) for c in chunks] == expected
    assert [c.content for c in chunks] == pieces


def test_offsets_count_code_points_not_bytes():
    text = "é" * 3 + "中" * 3 + "😀" * 3 + "\ud800"
    chunks = chunks_of(text, 4, 1)
    assert [c.content for c in chunks] == ["ééé中", "中中中😀", "😀😀😀\ud800"]
    assert [(c.metadata["chunk_start"], c.metadata["chunk_end"]) for c in chunks] == [(0, 4), (3, 7), (6, 10)]


def test_a_text_within_one_window_is_returned_whole():
    text = "short text"
    (chunk,) = chunks_of(text)
    assert chunk.content is text and chunk.metadata == {"chunk_start": 0, "chunk_end": 10}


def test_a_str_subclass_is_cut_through_its_own_slicing():
    class Marked(str):
        pass

    chunks = chunks_of(Marked("abcdefgh"), 5, 2)
    assert [c.content for c in chunks] == ["abcde", "defgh"]
    assert all(type(c.content) is str for c in chunks)


def test_the_constructor_and_its_fields():
    chunker = TextChunker()
    assert (chunker._chunk_size, chunker._chunk_overlap, chunker._step) == (1000, 0, 1000)
    assert vars(TextChunker(5, 4)) == {"_chunk_size": 5, "_chunk_overlap": 4, "_step": 1}
    assert str(inspect.signature(TextChunker)) == "(chunk_size=1000, chunk_overlap=0)"
    assert isinstance(chunker, BaseChunker) and TextChunker.__module__ == "sorvex.infrastructure.chunkers.text_chunker"
    assert TextChunker.__doc__ == "Splits a document into fixed-size character chunks with optional overlap.\nPattern: Strategy."
    with pytest.raises(TypeError):
        TextChunker(chunk_size=10, separator="\n")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"chunk_size": 0}, ValueError, "chunk_size must be > 0."),
        ({"chunk_size": -3}, ValueError, "chunk_size must be > 0."),
        ({"chunk_size": 0, "chunk_overlap": -1}, ValueError, "chunk_size must be > 0."),
        ({"chunk_size": 5, "chunk_overlap": 5}, ValueError, "chunk_overlap must be >= 0 and < chunk_size."),
        ({"chunk_size": 5, "chunk_overlap": 6}, ValueError, "chunk_overlap must be >= 0 and < chunk_size."),
        ({"chunk_size": 5, "chunk_overlap": -1}, ValueError, "chunk_overlap must be >= 0 and < chunk_size."),
        ({"chunk_size": 10.0}, TypeError, "chunk_size must be an integer, not 'float'"),
        ({"chunk_overlap": "2"}, TypeError, "chunk_overlap must be an integer, not 'str'"),
    ],
)
def test_invalid_arguments(kwargs, error, message):
    with pytest.raises(error) as raised:
        TextChunker(**kwargs)
    assert str(raised.value) == message


def test_sizes_beyond_the_machine_range_mean_one_window():
    (chunk,) = chunks_of("abc", 10**30, 10**29)
    assert chunk.content == "abc" and chunk.metadata["chunk_end"] == 3


def test_metadata_is_a_shallow_copy_with_the_offsets_replaced():
    shared = ["tag"]
    metadata = {"chunk_start": 99, "source": "a.txt", "tags": shared}
    chunks = chunks_of("abcdefghij", 4, 0, metadata=metadata)
    assert [c.metadata for c in chunks] == [
        {"chunk_start": s, "source": "a.txt", "tags": ["tag"], "chunk_end": e} for s, e in [(0, 4), (4, 8), (8, 10)]
    ]
    assert [list(c.metadata) for c in chunks][0] == ["chunk_start", "source", "tags", "chunk_end"]
    assert metadata == {"chunk_start": 99, "source": "a.txt", "tags": shared}
    assert all(c.metadata["tags"] is shared for c in chunks)
    assert len({id(c.metadata) for c in chunks}) == 3 and all(c.metadata is not metadata for c in chunks)


def test_ids_are_fresh_version_4_uuids():
    document = Document(id="doc", content="x" * 50)
    chunker = TextChunker(chunk_size=5, chunk_overlap=2)
    first, second = chunker.chunk(document).value, chunker.chunk(document).value
    assert [(c.content, c.metadata) for c in first] == [(c.content, c.metadata) for c in second]
    ids = [c.id for c in first + second]
    assert len(set(ids)) == len(ids) and all(UUID4.match(i) for i in ids)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_makes_other_ids(run_python):
    # In a fresh interpreter, with no other threads that could hold a lock across the fork.
    out = run_python("""
        import os
        from sorvex.domain.entities import Document
        from sorvex.infrastructure.chunkers import TextChunker

        document = Document(id="doc", content="x" * 20)
        chunker = TextChunker(chunk_size=1)
        chunker.chunk(document)  # the parent has random bytes buffered now
        pid = os.fork()
        ids = " ".join(c.id for c in chunker.chunk(document).value)
        if pid == 0:
            try:
                os.write(1, ("child " + ids + "\\n").encode())
            finally:
                os._exit(0)
        os.waitpid(pid, 0)
        os.write(1, ("parent " + ids + "\\n").encode())
    """)
    lines = dict(line.split(" ", 1) for line in out.splitlines())
    child, parent = set(lines["child"].split()), set(lines["parent"].split())
    assert len(child) == 20 and len(parent) == 20 and not parent & child


class NoSlicing:
    def __len__(self):
        return 3


class Record:
    """A document-shaped object, for contents and metadata a Document would not be given."""

    def __init__(self, content, metadata=None):
        self.id, self.content, self.metadata = "doc", content, {} if metadata is None else metadata


@pytest.mark.parametrize(
    "document, message",
    [
        (Record(None), "object of type 'NoneType' has no len()"),
        (Record(42), "object of type 'int' has no len()"),
        (Record(NoSlicing()), "'NoSlicing' object is not subscriptable"),
        (Record("abc", metadata=["a"]), "'list' object is not a mapping"),
        (object(), "'object' object has no attribute 'content'"),
    ],
)
def test_failures_become_chunking_errors(document, message):
    result = TextChunker(chunk_size=2).chunk(document)
    assert type(result) is Err and type(result.error) is ChunkingError and str(result.error) == message


def test_interrupts_are_not_turned_into_results():
    class Interrupting:
        def __len__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        TextChunker().chunk(Record(Interrupting()))


def test_an_empty_content_reads_nothing_else():
    assert TextChunker().chunk(Record("", metadata="not a map")) == Ok([])


@pytest.mark.parametrize("size, step", [(0, 1), (1, 0), (-1, 1)])
def test_split_rejects_windows_that_cannot_advance(size, step):
    with pytest.raises(ValueError):
        _split("abc", size, step)


def test_no_other_thread_finds_a_result_list_before_it_is_filled(run_python):
    # Long texts are cut with the interpreter lock released. A thread walking gc.get_objects() meanwhile (as
    # memory profilers do) must find no list of empty slots or unfilled strings: only whole results.
    out = run_python(
        """
        import gc, sys, threading
        from sorvex.domain.entities import Document
        from sorvex.infrastructure.chunkers import TextChunker
        from sorvex.infrastructure.chunkers.text_chunker import _split

        sys.setswitchinterval(1e-6)
        size = 100
        count = 20_000  # windows of every text, all alike: 2,000,000 code points of one character
        texts = [c * (size * count) for c in ("a", "\\u00e9", "\\u0394", "\\U0001f600")]
        done, walks, bad = False, 0, []

        def walk():
            global walks
            while not done:
                walks += 1
                for o in gc.get_objects():
                    if type(o) is list and len(o) == count:
                        # a half-built list crashes here (empty slot) or shows a string not yet filled
                        pieces = {c if type(c) is str else c.content for c in o}
                        if len(pieces) != 1 or len(next(iter(pieces))) != size:
                            bad.append(sorted(map(ascii, pieces))[:3])

        walker = threading.Thread(target=walk)
        walker.start()
        try:
            for _ in range(3):
                for text in texts:
                    assert _split(text, size, size) == [text[:size]] * count
                    chunks = TextChunker(chunk_size=size).chunk(Document(id="d", content=text)).value
                    assert len(chunks) == count and chunks[-1].content == text[:size]
        finally:
            done = True
            walker.join()
        print(walks > 0, bad[:3])
        """
    )
    assert out.split() == ["True", "[]"]
