"""Qdrant's REST routes for one collection, enough for the asynchronous client's collection check, creation,
point upsert, nearest-vector query and point delete.

    from fakes.qdrant import install
    collection = install(fake_server, "docs")   # the routes of /collections/docs; returns its state

The state is a small collection kept in memory: ``exists``, ``vectors`` (the creation's vector config) and
``points`` (id -> {"vector": ..., "payload": ...}). Queries score by dot product and honour "must" conditions
with exact-value matches, which is all the tests need to see real hits come back.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

from fakes.server import FakeServer, Recorded, Reply

VERSION = "1.20.0"


@dataclass
class FakeCollection:
    name: str
    exists: bool = False
    vectors: dict[str, Any] | None = None
    points: dict[Any, dict[str, Any]] = field(default_factory=dict)


def _ok(result: Any) -> Reply:
    return Reply(200, {"result": result, "status": "ok", "time": 0.0001})


def _missing(name: str) -> Reply:
    return Reply(404, {"status": {"error": f"Not found: Collection `{name}` doesn't exist!"}, "time": 0.0})


def _matches(payload: dict[str, Any], query_filter: dict[str, Any] | None) -> bool:
    for condition in (query_filter or {}).get("must") or []:
        if payload.get(condition["key"]) != condition["match"]["value"]:
            return False
    return True


def install(server: FakeServer, collection: str) -> FakeCollection:
    state = FakeCollection(collection)
    base = f"/collections/{collection}"

    def version(_: Recorded) -> Reply:
        return Reply(200, {"title": "qdrant - vector search engine", "version": VERSION})

    def exists(_: Recorded) -> Reply:
        return _ok({"exists": state.exists})

    def create(request: Recorded) -> Reply:
        state.exists = True
        state.vectors = request.json["vectors"]
        return _ok(True)

    def upsert(request: Recorded) -> Reply:
        if not state.exists:
            return _missing(collection)
        for point in request.json["points"]:
            state.points[point["id"]] = {"vector": point["vector"], "payload": point.get("payload") or {}}
        return _ok({"operation_id": len(server.requests), "status": "completed"})

    def query(request: Recorded) -> Reply:
        if not state.exists:
            return _missing(collection)
        body = request.json
        vector = body["query"]["nearest"]
        hits = [
            {"id": pid, "version": 0, "score": float(sum(a * b for a, b in zip(vector, p["vector"]))),
             "payload": p["payload"]}
            for pid, p in state.points.items()
            if _matches(p["payload"], body.get("filter"))
        ]
        hits.sort(key=lambda hit: hit["score"], reverse=True)
        return _ok({"points": hits[: body.get("limit", 10)]})

    def delete(request: Recorded) -> Reply:
        if not state.exists:
            return _missing(collection)
        for pid in request.json["points"]:
            state.points.pop(pid, None)
        return _ok({"operation_id": len(server.requests), "status": "completed"})

    server.route("GET", "/", version)
    server.route("GET", f"{base}/exists", exists)
    server.route("PUT", base, create)
    server.route("PUT", f"{base}/points", upsert)
    server.route("POST", f"{base}/points/query", query)
    server.route("POST", f"{base}/points/delete", delete)
    return state
