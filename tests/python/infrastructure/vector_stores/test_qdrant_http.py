"""QdrantVectorStore over HTTP: the real asynchronous client against the fake Qdrant routes (tests/fakes/qdrant.py).

Every test uses an api key of its own: clients are cached per (url, key) for the process (one per running
event loop, as a client's connection pool belongs to the loop it first ran on).
"""

import asyncio
import uuid

import pytest

from fakes.qdrant import install
from fakes.server import Reply
from sorvex.domain.entities import Chunk, MetadataFilter
from sorvex.infrastructure.vector_stores import QdrantVectorStore
from sorvex.infrastructure.vector_stores.qdrant import _QdrantClientManager
from sorvex.shared.errors import VectorStoreError
from sorvex.shared.result import Err, Ok

from ..contract_kit import (
    check_abandoned_loops_are_collected,
    check_built_per_request,
    check_cancelled_while_held,
    check_credential_stays_private,
    held_route,
    loop_clients,
)
from .contract import check_many_event_loops, one_round

pytestmark = pytest.mark.filterwarnings("ignore:Api key is used with an insecure connection")


def service_calls(server):
    # The client checks the server's version (GET /) on a thread of its own, at a moment of its choosing.
    return [r for r in server.requests if r.path != "/"]


@pytest.mark.asyncio
@pytest.mark.parametrize("with_key", [True, False])
async def test_add_search_delete_over_http(fake_server, with_key):
    name = f"docs_{uuid.uuid4().hex[:8]}"
    fake = install(fake_server, name)
    key = f"secret-{uuid.uuid4().hex}" if with_key else ""
    store = QdrantVectorStore(collection=name, url=fake_server.url, api_key=key)
    a, b = str(uuid.uuid4()), str(uuid.uuid4())

    added = await store.aadd_chunks(
        [Chunk(a, "alpha", "doc-1", metadata={"lang": "en"}), Chunk(b, "beta", "doc-2", metadata={"lang": "de"})],
        [[1.0, 0.0], [0.0, 1.0]],
    )
    found = await store.asimilarity_search(embedding=[1.0, 0.5], top_k=5, metadata_filter=MetadataFilter(must={"lang": "en"}))
    deleted = await store.adelete([a])
    emptied = await store.adelete([])

    assert added == Ok([a, b])
    assert found == Ok([Chunk(a, "alpha", "doc-1", score=1.0, metadata={"lang": "en"})])
    assert deleted == Ok(None) and emptied == Ok(None)
    assert list(fake.points) == [b]
    base = f"/collections/{name}"
    calls = service_calls(fake_server)
    assert [(r.method, r.path) for r in calls] == [
        ("GET", f"{base}/exists"),
        ("PUT", base),
        ("PUT", f"{base}/points"),
        ("POST", f"{base}/points/query"),
        ("POST", f"{base}/points/delete"),
    ]
    exists, create, upsert, query, delete = calls
    assert create.json == {"vectors": {"size": 2, "distance": "Cosine"}}
    assert upsert.json == {
        "points": [
            {"id": a, "vector": [1.0, 0.0], "payload": {"content": "alpha", "document_id": "doc-1", "lang": "en"}},
            {"id": b, "vector": [0.0, 1.0], "payload": {"content": "beta", "document_id": "doc-2", "lang": "de"}},
        ]
    }
    assert query.json["query"] == {"nearest": [1.0, 0.5]}
    assert query.json["filter"] == {"must": [{"key": "lang", "match": {"value": "en"}}]}
    assert (query.json["limit"], query.json["with_payload"]) == (5, True)
    assert delete.json == {"points": [a]}
    # An empty delete sends nothing: the in-process engine refuses an empty request, so no engine gets one.
    for request in calls:
        assert request.headers.get("api-key") == (key or None)


@pytest.mark.asyncio
async def test_service_failures_are_err_values(fake_server):
    name = f"docs_{uuid.uuid4().hex[:8]}"
    install(fake_server, name)
    store = QdrantVectorStore(name, url=fake_server.url, api_key=f"k-{uuid.uuid4().hex}")

    missing = await store.asimilarity_search([1.0, 0.0])  # never created: the service says so
    fake_server.script("PUT", f"/collections/{name}", Reply(400, {"status": {"error": "Bad request: size too big"}}))
    refused = await store.aadd_chunks([Chunk(str(uuid.uuid4()), "t", "d")], [[1.0, 0.0]])

    for result in (missing, refused):
        assert isinstance(result, Err) and isinstance(result.error, VectorStoreError)
    assert "404 (Not Found)" in str(missing.error) and f"Collection `{name}`" in str(missing.error)
    assert "size too big" in str(refused.error)
    assert store._ensured is False
    assert not fake_server.received("PUT", f"/collections/{name}/points")  # no write after a failed creation


@pytest.mark.asyncio
async def test_cancellation_passes_through(fake_server):
    name = f"docs_{uuid.uuid4().hex[:8]}"
    fake = install(fake_server, name)
    fake.exists = True
    store = QdrantVectorStore(name, url=fake_server.url, api_key=f"k-{uuid.uuid4().hex}")
    path = f"/collections/{name}/points/query"
    late = Reply(200, {"result": {"points": []}, "status": "ok", "time": 0})
    held = held_route(fake_server, "POST", path, late, lambda: fake_server.unroute("POST", path))
    await check_cancelled_while_held(*held, lambda: store.asimilarity_search([1.0, 0.0]))


def http_store(fake_server):
    name = f"docs_{uuid.uuid4().hex[:8]}"
    install(fake_server, name)
    key = f"k-{uuid.uuid4().hex}"
    return QdrantVectorStore(name, url=fake_server.url, api_key=key), key


def test_one_store_serves_many_event_loops(fake_server):
    store, _ = http_store(fake_server)
    check_many_event_loops(store)


def test_each_running_loop_gets_a_client_of_its_own_kept_and_closed_by_it(fake_server):
    store, key = http_store(fake_server)
    assert store._client is None and (fake_server.url, key) not in _QdrantClientManager._clients  # made on use

    async def client():
        assert isinstance(await store.asimilarity_search([1.0, 0.0]), Err)  # never created: a service answer
        made = _QdrantClientManager().get(fake_server.url, key)
        assert loop_clients()[(_QdrantClientManager(), fake_server.url, key)] is made
        return made, asyncio.get_running_loop()

    async def twice():
        return await client(), await client()

    (first, loop), (again, _) = asyncio.run(twice())
    assert first is again  # one client per loop
    second, _ = asyncio.run(client())
    assert second is not first and loop.is_closed() and not hasattr(loop, "_sorvex_clients")  # closed with it
    with pytest.raises(RuntimeError):
        _QdrantClientManager().get(fake_server.url, key)  # outside a running loop there is no client to give


def test_pickling_is_refused(fake_server):
    store, key = http_store(fake_server)
    check_credential_stays_private(lambda _: store, key)


def test_stores_built_per_request_share_their_loops_client(fake_server):
    """Stores of one collection built for each of 300 requests inside one loop: descriptors and the server's
    connections stay flat, as they share the loop's client for their (url, key)."""
    store, key = http_store(fake_server)

    async def request(made):
        await one_round(made, "per request")
        return True

    check_built_per_request(lambda: QdrantVectorStore(store._collection, url=fake_server.url, api_key=key), request,
                            lambda done: done is True, connections=fake_server.open_connections)


def test_a_loop_abandoned_with_a_search_pending_goes_as_with_the_client_library(fake_server):
    import qdrant_client

    store, key = http_store(fake_server)
    path = f"/collections/{store._collection}/points/query"
    late = Reply(200, {"result": {"points": []}, "status": "ok", "time": 0})
    hold, started = held_route(fake_server, "POST", path, late, lambda: fake_server.unroute("POST", path))

    def raw_call():
        client = qdrant_client.AsyncQdrantClient(url=fake_server.url, api_key=key)
        return client.query_points(store._collection, query=[1.0, 0.0])

    check_abandoned_loops_are_collected(lambda: store.asimilarity_search([1.0, 0.0]), raw_call, hold, started,
                                        fake_server.open_connections)
