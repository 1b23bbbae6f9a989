"""A Gemini-shaped gRPC server for the tests: ``google.ai.generativelanguage.v1beta.GenerativeService`` with
``GenerateContent`` (unary) and ``StreamGenerateContent`` (server-streaming), served by a generic handler whose
(de)serialisers are the message classes the client packages ship (``google.ai.generativelanguage_v1beta.types``).

It listens on 127.0.0.1 over TLS with a self-signed certificate for ``localhost`` (the client library sends its
API key only over a secure channel). Point the client at it with ``environment()`` (the certificate as the gRPC
roots, before the first secure channel of the process) and ``configure(genai)``:

    with FakeGemini() as gemini:
        os.environ.update(gemini.environment())
        gemini.configure(genai, api_key="k")

Answers: ``answer`` for the unary call, ``pieces`` for the stream (an empty text is sent as an empty text part);
a test queues ``Answer(...)`` or ``Failure(code, message, after=n)`` with ``script`` (a stream fails after n
pieces; an ``Answer`` with ``release`` waits until that event is set).
Every call is recorded as ``Call(method, request, metadata)``.
"""

from __future__ import annotations

import asyncio
import collections
import datetime
import os
import tempfile
import threading
import warnings
from dataclasses import dataclass, field
from typing import Any

import grpc

from .background import BackgroundServer

with warnings.catch_warnings():
    # The client packages warn at import about the interpreter's support dates.
    warnings.simplefilter("ignore", FutureWarning)
    from google.ai.generativelanguage_v1beta import types

SERVICE = "google.ai.generativelanguage.v1beta.GenerativeService"


@dataclass
class Call:
    method: str  # "GenerateContent" or "StreamGenerateContent"
    request: Any  # a GenerateContentRequest
    metadata: dict[str, str]


@dataclass
class Answer:
    """A scripted answer: the text of a unary reply, or the pieces of a stream."""

    text: str = ""
    pieces: list[str] = field(default_factory=list)
    delay: float = 0.0
    release: threading.Event | None = None  # answer only once it is set (a call held at the service)


@dataclass
class Failure:
    code: grpc.StatusCode = grpc.StatusCode.INVALID_ARGUMENT  # not retried by the client
    message: str = "refused by the fake"
    after: int = 0  # pieces of a stream sent before the failure


def response(text: str) -> types.GenerateContentResponse:
    part = types.Part(text=text)  # text is a oneof member: an empty text is still sent as a text part
    candidate = types.Candidate(
        index=0, content=types.Content(role="model", parts=[part]), finish_reason=types.Candidate.FinishReason.STOP
    )
    return types.GenerateContentResponse(candidates=[candidate])


def _self_signed(folder: str) -> tuple[str, bytes, bytes]:
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=7))
        .add_extension(
            x509.SubjectAlternativeName([x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
            critical=False,
        )
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .sign(key, hashes.SHA256())
    )
    cert_pem = cert.public_bytes(serialization.Encoding.PEM)
    key_pem = key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    )
    path = os.path.join(folder, "fake-gemini.pem")
    with open(path, "wb") as f:
        f.write(cert_pem)
    return path, cert_pem, key_pem


class FakeGemini(BackgroundServer):
    thread_name = "fake-gemini"

    def __init__(self, answer: str = "Hello from Gemini.", pieces: tuple[str, ...] = ("Hel", "lo.")) -> None:
        super().__init__()
        self.answer = answer
        self.pieces = list(pieces)
        self.calls: list[Call] = []
        self._scripts: collections.deque[Answer | Failure] = collections.deque()
        self._folder = tempfile.TemporaryDirectory()
        self.cert_path, self._cert, self._key = _self_signed(self._folder.name)
        self._server: Any = None
        self.port = 0

    # -- configuration -------------------------------------------------------------------------------------
    @property
    def endpoint(self) -> str:
        return f"localhost:{self.port}"

    def environment(self) -> dict[str, str]:
        """The certificate as gRPC's trusted roots; read once per process, at the first secure channel."""
        return {"GRPC_DEFAULT_SSL_ROOTS_FILE_PATH": self.cert_path}

    def configure(self, genai: Any, api_key: str = "library-key") -> None:
        """Points the library's process-wide setting at this server. Call it in each test: the library's own
        async client belongs to the event loop it was made on."""
        genai.configure(api_key=api_key, transport="grpc_asyncio", client_options={"api_endpoint": self.endpoint})

    def script(self, *answers: Answer | Failure) -> None:
        self._scripts.extend(answers)

    def reset(self) -> None:
        self.calls.clear()
        self._scripts.clear()

    # -- life cycle (BackgroundServer) ------------------------------------------------------------------------
    def stop(self) -> None:
        super().stop()
        self._folder.cleanup()

    async def _open(self) -> None:
        handlers = {
            "GenerateContent": grpc.unary_unary_rpc_method_handler(
                self._generate,
                request_deserializer=types.GenerateContentRequest.deserialize,
                response_serializer=types.GenerateContentResponse.serialize,
            ),
            "StreamGenerateContent": grpc.unary_stream_rpc_method_handler(
                self._stream,
                request_deserializer=types.GenerateContentRequest.deserialize,
                response_serializer=types.GenerateContentResponse.serialize,
            ),
        }
        self._server = grpc.aio.server()
        self._server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
        credentials = grpc.ssl_server_credentials([(self._key, self._cert)])
        self.port = self._server.add_secure_port("127.0.0.1:0", credentials)
        await self._server.start()

    async def _close(self) -> None:
        await self._server.stop(None)

    # -- serving -------------------------------------------------------------------------------------------
    def _record(self, method: str, request: Any, context: Any) -> Answer | Failure | None:
        metadata = {key: value for key, value in (context.invocation_metadata() or ())}
        self.calls.append(Call(method, request, metadata))
        return self._scripts.popleft() if self._scripts else None

    async def _generate(self, request: Any, context: Any) -> Any:
        answer = self._record("GenerateContent", request, context)
        if isinstance(answer, Failure):
            await context.abort(answer.code, answer.message)
        if isinstance(answer, Answer):
            await asyncio.sleep(answer.delay)
            while answer.release is not None and not answer.release.is_set():
                await asyncio.sleep(0.01)
            return response(answer.text)
        return response(self.answer)

    async def _stream(self, request: Any, context: Any):
        answer = self._record("StreamGenerateContent", request, context)
        pieces = self.pieces
        if isinstance(answer, Answer):
            pieces = answer.pieces
            while answer.release is not None and not answer.release.is_set():
                await asyncio.sleep(0.01)
        for index, piece in enumerate(pieces):
            if isinstance(answer, Failure) and index >= answer.after:
                break
            if isinstance(answer, Answer) and answer.delay:
                await asyncio.sleep(answer.delay)
            yield response(piece)
        if isinstance(answer, Failure):
            await context.abort(answer.code, answer.message)
