"""The loopback ports the tests' servers get (tests/fakes/ports.py)."""

import itertools
import socket

import fakes.ports as ports


def test_a_port_a_fake_needs_fixed_is_never_handed_out_even_when_the_kernel_offers_it(monkeypatch):
    real = ports._port_the_kernel_picks
    offered = itertools.chain(sorted(ports.FIXED_PORTS), iter(real, None))
    monkeypatch.setattr(ports, "_port_the_kernel_picks", lambda: next(offered))
    port = ports.free_port()
    assert port not in ports.FIXED_PORTS
    with socket.socket() as s:
        s.bind(("127.0.0.1", port))  # free, and now claimed for this process


def test_the_weaviate_fake_listens_on_the_fixed_port_the_client_uses():
    from fakes.weaviate import GRPC_PORT

    assert GRPC_PORT == ports.WEAVIATE_GRPC_PORT == 50051 and GRPC_PORT in ports.FIXED_PORTS
