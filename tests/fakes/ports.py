"""Loopback ports for the servers the tests start (redis-server, PostgreSQL).

A port the kernel reports free is claimed with an exclusive lock file before it is handed out, and the lock is
held until the process ends: two test runs going on at once on one machine (scripts/test.sh runs two
interpreters' suites side by side) then never start their servers on the same port, where the second server
would fail to start and its run would talk to the first one's.

Some fakes must listen on a fixed port, because the client they stand in for always connects there. Those
ports are listed here and never handed out, even when the kernel reports them free: a server started on one
would take it from the fake that needs it later in the run.
"""

from __future__ import annotations

import fcntl
import os
import socket
import tempfile

WEAVIATE_GRPC_PORT = 50051  # the Weaviate client's gRPC port (fakes/weaviate.py)
FIXED_PORTS = frozenset({WEAVIATE_GRPC_PORT})

_claimed: list[int] = []  # the lock files' descriptors, open for the life of the process


def _port_the_kernel_picks() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port() -> int:
    for _ in range(100):
        port = _port_the_kernel_picks()
        if port in FIXED_PORTS:
            continue
        fd = os.open(os.path.join(tempfile.gettempdir(), f"sorvex-port-{port}.lock"), os.O_CREAT | os.O_RDWR, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)  # another run holds it: take another
            continue
        _claimed.append(fd)
        return port
    raise RuntimeError("no free loopback port could be claimed")
