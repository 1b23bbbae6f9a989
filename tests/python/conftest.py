import faulthandler
import os
import subprocess
import sys
import textwrap

import pytest

import sorvex

# The local stand-ins for hosted services live in tests/fakes.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


# The per-test time limit (pyproject.toml: timeout, timeout_method = "signal") fails a hung test when the
# main thread next runs Python code. A test stuck in native code with the interpreter lock released never
# does, so a watchdog thread of the interpreter's own fault handler waits this much longer, then writes the
# stacks of all threads to the terminal and ends the run: a hang is bounded either way.
WATCHDOG_GRACE = 60  # seconds after the limit
_terminal_stderr = None  # a copy of the terminal's stderr, taken before any test captures file descriptor 2


def pytest_configure(config):
    global _terminal_stderr
    _terminal_stderr = os.fdopen(os.dup(sys.__stderr__.fileno()), "w")


@pytest.hookimpl(optionalhook=True)
def pytest_timeout_set_timer(item, settings):
    if settings.method == "signal":
        faulthandler.dump_traceback_later(settings.timeout + WATCHDOG_GRACE, exit=True, file=_terminal_stderr)
    return None  # the plugin still sets its own timer


@pytest.hookimpl(optionalhook=True)
def pytest_timeout_cancel_timer(item):
    faulthandler.cancel_dump_traceback_later()
    return None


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
