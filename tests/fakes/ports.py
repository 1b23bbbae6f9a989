"""Loopback ports for the servers the tests start (redis-server, PostgreSQL).

A port the kernel reports free is claimed with an exclusive lock file before it is handed out, and the lock is
held until the process ends: two test runs going on at once on one machine (scripts/test.sh runs two
interpreters' suites side by side) then never start their servers on the same port, where the second server
would fail to start and its run would talk to the first one's.
"""

from __future__ import annotations

import fcntl
import os
import socket
import tempfile

_claimed: list[int] = []  # the lock files' descriptors, open for the life of the process


def free_port() -> int:
    for _ in range(100):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        fd = os.open(os.path.join(tempfile.gettempdir(), f"sorvex-port-{port}.lock"), os.O_CREAT | os.O_RDWR, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)  # another run holds it: take another
            continue
        _claimed.append(fd)
        return port
    raise RuntimeError("no free loopback port could be claimed")
