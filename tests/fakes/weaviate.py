"""A Weaviate server in miniature for the v4 client: its REST routes (meta, readiness, OpenID probe, object insert
and delete) on the shared fake HTTP server, and a gRPC server built from the servicer classes that the client
package itself ships (health check; Search with a near-vector query, filters and distance metadata).

    from fakes.weaviate import FakeWeaviate
    with FakeWeaviate(fake_server) as weaviate:      # gRPC on 127.0.0.1:50051 (the client's fixed port)
        weaviate.collections["Docs"] = {}            # a collection: uuid -> (properties, vector)
        ...connect_to_custom(http_host="127.0.0.1", http_port=port_of(fake_server.url), grpc_port=50051, ...)

Objects live per collection. Search scores by cosine distance (1 - cosine similarity), evaluates Equal,
NotEqual, And and Or filters on top-level properties with typed values (text, int, number, boolean: numbers
compare by value, text only with text; an object that lacks the property fails Equal and passes NotEqual) and
ContainsAny on the object id, and returns the nearest ``limit`` objects with their properties, id and distance
(without a near-vector query: the first ``limit`` matches in insertion order, no distance). Inserting an id that
exists is refused with 422, as the service does.

A lost reply: ``weaviate.lose_reply_to(oid)`` makes the next insert of that id do its work (store the object, or
refuse it) and then close the connection without answering.
"""

from __future__ import annotations

import fcntl
import math
import os
import struct
import tempfile
import uuid as uuidlib
from concurrent import futures
from typing import Any

from fakes.ports import WEAVIATE_GRPC_PORT
from fakes.server import Drop, FakeServer, Recorded, Reply

GRPC_PORT = WEAVIATE_GRPC_PORT  # fixed by the client; fakes.ports never hands it out
VERSION = "1.33.0"


def _proto():
    from weaviate.proto.v1 import base_pb2, health_weaviate_pb2, properties_pb2, search_get_pb2, weaviate_pb2_grpc

    return base_pb2, health_weaviate_pb2, properties_pb2, search_get_pb2, weaviate_pb2_grpc


def _same(a: Any, b: Any) -> bool:
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return float(a) == float(b)
    return type(a) is type(b) and a == b


def _cosine_distance(a: list[float], b: list[float]) -> float:
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(x * x for x in b))
    if na == 0 or nb == 0:
        return 1.0
    return 1.0 - sum(x * y for x, y in zip(a, b)) / (na * nb)


class FakeWeaviate:
    def __init__(self, server: FakeServer, grpc_port: int = GRPC_PORT) -> None:
        self.server = server
        self.grpc_port = grpc_port
        self.collections: dict[str, dict[str, tuple[dict[str, Any], list[float]]]] = {}
        self.searches: list[Any] = []  # every SearchRequest received
        self.lost_replies: set[str] = set()  # canonical ids whose next insert is done but not answered
        self._grpc = None
        self._lock: int | None = None

    # -- REST ----------------------------------------------------------------------------------------------
    def _install_routes(self) -> None:
        s = self.server
        s.route("GET", "/v1/meta", lambda _: Reply(200, {"hostname": "http://[::]:8080", "version": VERSION,
                                                         "modules": {}}))
        s.route("GET", "/v1/.well-known/ready", lambda _: Reply(200, body=b""))
        s.route("GET", "/v1/.well-known/openid-configuration", lambda _: Reply(404, body=b""))
        s.route("POST", "/v1/objects", self._insert)
        s.route("POST", "/v1/objects/validate", lambda _: Reply(200, body=b""))

    def lose_reply_to(self, oid: str) -> None:
        """The next insert of ``oid`` is carried out, then its connection closes without a reply."""
        self.lost_replies.add(str(uuidlib.UUID(oid)))

    def _insert(self, request: Recorded) -> Reply | Drop:
        reply = self._insert_object(request)
        oid = str(uuidlib.UUID(request.json["id"]))
        if oid in self.lost_replies:
            self.lost_replies.discard(oid)
            return Drop()
        return reply

    def _insert_object(self, request: Recorded) -> Reply:
        body = request.json
        collection = self.collections.get(body["class"])
        if collection is None:
            return Reply(422, {"error": [{"message": f"class '{body['class']}' not found in schema"}]})
        oid = str(uuidlib.UUID(body["id"]))
        if oid in collection:
            return Reply(422, {"error": [{"message": f"id '{oid}' already exists"}]})
        collection[oid] = (body.get("properties") or {}, body.get("vector") or [])
        self.server.route("DELETE", f"/v1/objects/{body['class']}/{oid}", self._delete)
        return Reply(200, body)

    def _delete(self, request: Recorded) -> Reply:
        _, _, _, name, oid = request.path.split("/")
        if self.collections.get(name, {}).pop(oid, None) is None:
            return Reply(404, body=b"")
        return Reply(204, body=b"")

    # -- gRPC ----------------------------------------------------------------------------------------------
    def _matches(self, oid: str, properties: dict[str, Any], f: Any) -> bool:
        base_pb2 = _proto()[0]
        op = f.operator
        if op == base_pb2.Filters.OPERATOR_AND:
            return all(self._matches(oid, properties, c) for c in f.filters)
        if op == base_pb2.Filters.OPERATOR_OR:
            return any(self._matches(oid, properties, c) for c in f.filters)
        name = f.target.property if f.HasField("target") else f.on[0]
        kind = f.WhichOneof("test_value")
        value = getattr(f, kind)
        if name == "_id":
            if op != base_pb2.Filters.OPERATOR_CONTAINS_ANY or kind != "value_text_array":
                raise ValueError(f"id operator {op} is not supported by the fake")
            return oid in {str(uuidlib.UUID(v)) for v in value.values}
        present = name in properties
        equal = present and _same(properties[name], value)
        if op == base_pb2.Filters.OPERATOR_EQUAL:
            return equal
        if op == base_pb2.Filters.OPERATOR_NOT_EQUAL:
            return not equal
        raise ValueError(f"operator {op} is not supported by the fake")

    @staticmethod
    def _query_vector(near: Any) -> list[float]:
        if near.vector_bytes:
            raw = near.vector_bytes
        elif len(near.vectors):
            raw = near.vectors[0].vector_bytes
        else:
            return list(near.vector)
        return list(struct.unpack(f"<{len(raw) // 4}f", raw))

    def _value(self, v: Any) -> Any:
        properties_pb2 = _proto()[2]
        if isinstance(v, bool):
            return properties_pb2.Value(bool_value=v)
        if isinstance(v, int):
            return properties_pb2.Value(int_value=v)
        if isinstance(v, float):
            return properties_pb2.Value(number_value=v)
        if v is None:
            return properties_pb2.Value(null_value=0)
        return properties_pb2.Value(text_value=str(v))

    def search(self, request: Any, context: Any) -> Any:
        _, _, properties_pb2, search_get_pb2, _ = _proto()
        self.searches.append(request)
        collection = self.collections.get(request.collection)
        if collection is None:
            import grpc

            context.abort(grpc.StatusCode.NOT_FOUND, f"class {request.collection} not found")
        near = request.HasField("near_vector")
        query = self._query_vector(request.near_vector) if near else []
        hits = []
        for oid, (props, vector) in collection.items():
            if request.HasField("filters") and not self._matches(oid, props, request.filters):
                continue
            hits.append((_cosine_distance(query, vector) if near else 0.0, oid, props))
        hits.sort(key=lambda h: h[0])
        results = []
        for distance, oid, props in hits[: request.limit or len(hits)]:
            fields = {k: self._value(v) for k, v in props.items()}
            results.append(search_get_pb2.SearchResult(
                properties=search_get_pb2.PropertiesResult(non_ref_props=properties_pb2.Properties(fields=fields),
                                                           target_collection=request.collection),
                metadata=search_get_pb2.MetadataResult(id=oid, id_as_bytes=uuidlib.UUID(oid).bytes, distance=distance,
                                                     distance_present=near),
            ))
        return search_get_pb2.SearchReply(took=0.001, results=results)

    def start(self) -> "FakeWeaviate":
        import grpc

        _, health_pb2, _, _, weaviate_pb2_grpc = _proto()
        fake = self

        class Servicer(weaviate_pb2_grpc.WeaviateServicer):
            def Search(self, request, context):  # noqa: N802 (the service's method name)
                return fake.search(request, context)

        def health(request, context):
            return health_pb2.WeaviateHealthCheckResponse(status=health_pb2.WeaviateHealthCheckResponse.SERVING)

        # The port is fixed, and two test runs may go on at once (scripts/test.sh runs two interpreters' suites
        # side by side): one fake at a time holds it, and the others wait here. Without SO_REUSEPORT a port
        # taken anyway is an error rather than connections split between two servers.
        self._lock = os.open(os.path.join(tempfile.gettempdir(), f"sorvex-fake-grpc-{self.grpc_port}.lock"),
                             os.O_CREAT | os.O_RDWR, 0o600)
        fcntl.flock(self._lock, fcntl.LOCK_EX)
        server = grpc.server(futures.ThreadPoolExecutor(max_workers=4), options=[("grpc.so_reuseport", 0)])
        weaviate_pb2_grpc.add_WeaviateServicer_to_server(Servicer(), server)
        server.add_generic_rpc_handlers([grpc.method_handlers_generic_handler("grpc.health.v1.Health", {
            "Check": grpc.unary_unary_rpc_method_handler(
                health,
                request_deserializer=health_pb2.WeaviateHealthCheckRequest.FromString,
                response_serializer=health_pb2.WeaviateHealthCheckResponse.SerializeToString,
            ),
        })])
        if server.add_insecure_port(f"127.0.0.1:{self.grpc_port}") == 0:
            self.stop()
            raise RuntimeError(f"gRPC port {self.grpc_port} is taken")
        server.start()
        self._grpc = server
        self._install_routes()
        return self

    def stop(self) -> None:
        if self._grpc is not None:
            self._grpc.stop(grace=None).wait()
            self._grpc = None
        if self._lock is not None:
            os.close(self._lock)  # releases the port to the next run waiting for it
            self._lock = None

    def __enter__(self) -> "FakeWeaviate":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()
