"""The Python blocks of README.md and docs/guide.md run as written, offline, and print what the text says.

The blocks of one file run in order in one namespace, in a fresh interpreter (the guide's later blocks use
what its earlier ones define, and the adapter keys they register stay out of this test process), with a new
temporary folder as the working directory. A ```text block whose preceding paragraph ends in "prints:" is the
exact standard output of the Python block just before it. Blocks that are not meant to run are fenced as
```text or ```bash; a fence without a language is refused, so no block is left out by accident.
"""

import json
import os
import pathlib
import re
import subprocess
import sys

import pytest

import sorvex

ROOT = pathlib.Path(__file__).resolve().parents[2]
FENCE = re.compile(r"^```([^\n]*)\n(.*?)^```[ \t]*$", re.M | re.S)
END_OF_BLOCK = "\x00end of block\x00"

# Runs the blocks it reads from stdin (a JSON list of [name, source]) one after another in one namespace,
# printing END_OF_BLOCK after each so the output can be told apart per block.
DRIVER = f"""
import json, sys
namespace = {{"__name__": "__main__"}}
for name, source in json.load(sys.stdin):
    exec(compile(source, name, "exec"), namespace)
    print({END_OF_BLOCK!r}, flush=True)
"""


def python_blocks(path, root=ROOT):
    """[(name, source, expected output or None)] of the file's Python blocks, in order."""
    text = path.read_text(encoding="utf-8")
    blocks, previous_end, last_was_python = [], 0, False
    for match in FENCE.finditer(text):
        language, body = match.group(1).strip(), match.group(2)
        line = text.count("\n", 0, match.start()) + 1
        assert language in {"python", "text", "bash"}, f"{path.name}:{line}: fence language {language!r}"
        is_output = language == "text" and text[previous_end : match.start()].rstrip().endswith("prints:")
        if is_output:
            assert last_was_python, f"{path.name}:{line}: an output block follows no Python block"
            blocks[-1][2] = body
        if language == "python":
            blocks.append([f"{path.relative_to(root)}:{line + 1}", body, None])
        last_was_python = language == "python"
        previous_end = match.end()
    return [tuple(block) for block in blocks]


@pytest.mark.parametrize("document", ["README.md", "docs/guide.md"])
def test_every_python_block_runs_and_prints_what_the_text_says(document, tmp_path):
    blocks = python_blocks(ROOT / document)
    assert blocks, f"{document} has no Python block"
    build_dir = os.path.dirname(os.path.abspath(sorvex.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([build_dir, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run(
        [sys.executable, "-c", DRIVER],
        input=json.dumps([[name, source] for name, source, _ in blocks]),
        capture_output=True, text=True, cwd=tmp_path, env=env, timeout=300, check=False,
    )  # fmt: skip
    outputs = done.stdout.split(END_OF_BLOCK + "\n")
    ran = len(outputs) - 1
    assert done.returncode == 0, f"{blocks[ran][0]} failed:\n{done.stderr}"
    for (name, _, expected), output in zip(blocks, outputs):
        if expected is not None:
            assert output == expected, f"{name} printed something else"


def test_the_block_reader_pairs_outputs_and_refuses_unmarked_fences(tmp_path):
    page = tmp_path / "page.md"
    page.write_text("```python\nprint(1)\n```\n\nIt prints:\n\n```text\n1\n```\n\n```bash\nls\n```\n")
    assert [(source, expected) for _, source, expected in python_blocks(page, root=tmp_path)] == [("print(1)\n", "1\n")]
    page.write_text("```\nprint(1)\n```\n")
    with pytest.raises(AssertionError, match="fence language ''"):
        python_blocks(page, root=tmp_path)

