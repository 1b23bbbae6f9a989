"""Runs a short program in a fresh interpreter, for what only a new process shows: the order in which
modules load, an import without pydantic, and records read back by another process."""

import subprocess
import sys
import textwrap


def run_python(source, stdin=b""):
    """Runs `source` with this interpreter and environment; returns its stdout as text, failing on a non-zero exit."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(source)], input=stdin, capture_output=True, timeout=120
    )
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout.decode()
