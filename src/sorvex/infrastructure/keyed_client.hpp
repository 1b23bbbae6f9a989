// The asynchronous client of a hosted service built from an optional API key, kept one per running event
// loop: the shared piece of the Cohere embedder and reranker and the OpenAI embedder.
//
// The client libraries build their HTTP connection pools on the loop of the first request and cannot serve
// another loop afterwards, while one adapter instance may be used from many loops (asyncio.run after
// asyncio.run, or a loop per thread). So, for an adapter instance `self`:
//  - the constructor calls `init`: it builds one client at once, exactly as the adapter always did
//    (`<client class>(api_key=<key, or None when none is given>)`), so a missing library or credential fails
//    there with the library's own text; it keeps that client in `_first_client`, the key in `_api_key` and
//    an empty per-loop map in `_clients`;
//  - `client` gives the client of the running loop: the constructor's client for the first loop that asks,
//    a new one (same class, same key) for every further loop; clients of closed loops are dropped;
//  - the instance keeps a credential, so the class's __reduce_ex__ is kit::refuse_pickle; its __copy__ is `copy`:
//    the copy shares the per-loop clients and the key, never the constructor's client, which serves one loop.
#pragma once

#include "runtime/py.hpp"
#include "sorvex/infrastructure/adapter.hpp"

namespace sorvex::keyed_client {

void init(const py::object& self, const kit::Entry& entry, const char* client_class, const py::object& api_key);

py::object client(const py::object& self, const kit::Entry& entry, const char* client_class);

py::object copy(py::object self);

}  // namespace sorvex::keyed_client
