import os
import subprocess
import sys
import textwrap

import pytest

import sorvex

# The local stand-ins for hosted services live in tests/fakes.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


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


@pytest.fixture(scope="session")
def _fake_server_process():
    from fakes.server import FakeServer

    with FakeServer() as server:
        yield server


@pytest.fixture
def fake_server(_fake_server_process):
    """The local fake-service HTTP server (tests/fakes/server.py), shared by the session; each test starts with
    no recorded requests and no queued answers. Vendor modules add their routes (e.g. ``fakes.openai.install``)."""
    _fake_server_process.reset()
    yield _fake_server_process
    _fake_server_process.reset()
