// What adapters holding a hosted client share: one client per running event loop, and refusing to be pickled
// since they hold credentials.
//
// An asynchronous HTTP client keeps its connection pool in the event loop it first ran on: a second loop
// (another asyncio.run, another thread) would find connections of a closed or foreign loop. So the
// constructor makes the client once (`_client`, so a bad setting is reported at construction) and keeps the
// client class and its arguments (`_client_type`, `_client_args`); the first loop that calls gets `_client`
// (`_client_taken` records that), every other loop a client of its own made from the kept arguments on
// first use there, kept in `_clients` (weak reference to the loop -> client) and dropped when that loop
// closes. The arguments may hold the key: the class refuses pickling (refuse_pickling) and its repr and
// errors never show them (Adapter::refuse_pickling).
#pragma once

#include "sorvex/infrastructure/adapter.hpp"

namespace sorvex::kit {

// self._client = client_type(**args), and what client_for needs to make more.
void keep_client(const py::object& self, const py::object& client_type, const py::dict& args);

// {"api_key": api_key}, with None for an empty key (the client library then reads its own variable).
py::dict key_argument(const py::object& api_key);

// The client for the running event loop (a RuntimeError outside one).
py::object client_for(const py::object& self);


}  // namespace sorvex::kit
