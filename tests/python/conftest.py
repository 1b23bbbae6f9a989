import os
import subprocess
import sys
import textwrap

import pytest

import sorvex


@pytest.fixture
def run_python():
    """Runs Python source in a fresh interpreter that imports the same sorvex build; returns its stdout."""
    build_dir = os.path.dirname(os.path.abspath(sorvex.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([build_dir, os.environ.get("PYTHONPATH", "")]))

    def run(source, stdin=b""):
        done = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(source)], input=stdin, capture_output=True, env=env, check=False
        )
        assert done.returncode == 0, done.stderr.decode()
        return done.stdout.decode()

    return run
