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


def _start_shared_fake_server():
    import atexit

    from fakes.server import FakeServer

    server = FakeServer().start()
    atexit.register(server.stop)
    # Cohere's client reads CO_API_URL when its module is first imported, so the shared server starts as the
    # test run starts and the variable is set before any test can import the library.
    os.environ["CO_API_URL"] = server.url
    os.environ.setdefault("CO_API_KEY", "co-from-env")
    return server


_SHARED_FAKE_SERVER = _start_shared_fake_server()


@pytest.fixture(scope="session")
def _fake_server_process():
    yield _SHARED_FAKE_SERVER


@pytest.fixture
def fake_server(_fake_server_process):
    """The local fake-service HTTP server (tests/fakes/server.py), shared by the session; each test starts with
    no recorded requests and no queued answers. Vendor modules add their routes (e.g. ``fakes.openai.install``)."""
    _fake_server_process.reset()
    yield _fake_server_process
    _fake_server_process.reset()
