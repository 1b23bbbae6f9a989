"""Pinecone's control-plane and data-plane REST routes for one index, enough for the client's describe, upsert,
query (with a metadata filter) and delete.

    from fakes.pinecone import install
    index = install(fake_server, "docs", dimension=4)   # routes on the fake server; returns the index state
    os.environ["PINECONE_CONTROLLER_HOST"] = fake_server.url

The describe answer names the fake server itself as the index's data-plane host. The index keeps its vectors
per namespace (``index.namespaces[ns][id] = (values, metadata)``), scores a query by cosine similarity and
evaluates the filter language's ``$eq``, ``$ne``, ``$and`` and ``$or`` the way the service documents them: a
record that lacks the field fails ``$eq`` and passes ``$ne``; numbers compare by value, text only with text.
An unknown index name gets the service's 404.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any

from fakes.server import FakeServer, Recorded, Reply


@dataclass
class FakeIndex:
    name: str
    dimension: int
    namespaces: dict[str, dict[str, tuple[list[float], dict[str, Any]]]] = field(default_factory=dict)


def _same(a: Any, b: Any) -> bool:
    number = (int, float)
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, number) and isinstance(b, number):
        return float(a) == float(b)
    return type(a) is type(b) and a == b


def matches(metadata: dict[str, Any], clause: dict[str, Any] | None) -> bool:
    if not clause:
        return True
    for key, test in clause.items():
        if key == "$and":
            if not all(matches(metadata, c) for c in test):
                return False
        elif key == "$or":
            if not any(matches(metadata, c) for c in test):
                return False
        else:
            for op, value in test.items():
                present = key in metadata
                if op == "$eq" and not (present and _same(metadata[key], value)):
                    return False
                if op == "$ne" and present and _same(metadata[key], value):
                    return False
    return True


def _cosine(a: list[float], b: list[float]) -> float:
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(x * x for x in b))
    return 0.0 if na == 0 or nb == 0 else sum(x * y for x, y in zip(a, b)) / (na * nb)


def install(server: FakeServer, name: str, dimension: int = 4) -> FakeIndex:
    index = FakeIndex(name, dimension)

    def describe(_: Recorded) -> Reply:
        return Reply(200, {
            "name": name,
            "host": server.url,
            "status": {"ready": True, "state": "Ready"},
            "schema": {"fields": {"values": {"type": "dense_vector", "dimension": dimension, "metric": "cosine"}}},
            "deployment": {"deployment_type": "managed", "cloud": "aws", "region": "us-east-1"},
            "deletion_protection": "disabled",
        })

    def upsert(request: Recorded) -> Reply:
        body = request.json
        space = index.namespaces.setdefault(body.get("namespace", ""), {})
        for vector in body["vectors"]:
            if len(vector["values"]) != dimension:
                return Reply(400, {"error": {"code": "INVALID_ARGUMENT",
                                             "message": f"Vector dimension {len(vector['values'])} does not match "
                                                        f"the dimension of the index {dimension}"}, "status": 400})
            space[vector["id"]] = (vector["values"], vector.get("metadata") or {})
        return Reply(200, {"upsertedCount": len(body["vectors"])})

    def query(request: Recorded) -> Reply:
        body = request.json
        space = index.namespaces.get(body.get("namespace", ""), {})
        hits = [
            (_cosine(body["vector"], values), vid, metadata)
            for vid, (values, metadata) in space.items()
            if matches(metadata, body.get("filter"))
        ]
        hits.sort(key=lambda h: -h[0])
        top = hits[: body["topK"]]
        with_metadata = body.get("includeMetadata", False)
        return Reply(200, {
            "matches": [{"id": vid, "score": score, **({"metadata": m} if with_metadata else {})}
                        for score, vid, m in top],
            "namespace": body.get("namespace", ""),
        })

    def delete(request: Recorded) -> Reply:
        body = request.json
        space = index.namespaces.get(body.get("namespace", ""), {})
        for vid in body.get("ids") or []:
            space.pop(vid, None)
        return Reply(200, {})

    server.route("GET", f"/indexes/{name}", describe)
    server.route("POST", "/vectors/upsert", upsert)
    server.route("POST", "/query", query)
    server.route("POST", "/vectors/delete", delete)
    return index
