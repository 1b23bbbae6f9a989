// What adapters holding a hosted client share: one client per running event loop, every one with the settings
// the constructor resolved, sharing one TLS context; and refusing to be pickled since they hold credentials.
//
// An asynchronous HTTP client keeps its connection pool in the event loop it first ran on: a second loop
// (another asyncio.run, another thread) would find connections of a closed or foreign loop. So the
// constructor makes the client once (`_client`, so a bad setting is reported at construction, and never used
// for a request) and keeps how to make another with exactly its settings (`_make_client`, called with
// `_client`); each running loop gets a client of its own from it on first use there, kept by that loop under
// `_make_client` and closed inside it when the loop closes (kit::loop_client). Settings are never read again
// from the environment: a client made for the tenth loop sends the key, endpoint and headers the first one did.
// The maker may hold the key: the class refuses pickling and its repr and errors never show it
// (Adapter::refuse_pickling).
//
// Building an HTTP client loads the certificate authorities into a TLS context, about 50 ms, which a client per
// `asyncio.run` would pay every time: the clients of one HTTP library share one context per process.
#pragma once

#include "sorvex/infrastructure/adapter.hpp"

namespace sorvex::kit {

// The TLS context shared by the clients that the HTTP library `http` ("httpx" or "httpx2") makes in this
// process: the library's own create_ssl_context(), as it would make one for each client, made once.
py::object tls_context(const char* http);

// self._client = client, self._make_client = make (called with self._client, it gives another client with the
// same settings; each loop keeps the client it made under `make`) and self._close_client = close (how a loop
// closes its client; None: the client's own way).
void keep_client(const py::object& self, const py::object& client, const py::object& make,
                 const py::object& close = py::none());

// For the clients of libraries that offer copy(http_client=...) (openai, anthropic): the constructor's client
// is client_type(**args) over a new `library.DefaultAsyncHttpxClient` with the shared TLS context; each loop's
// is its copy() over another such HTTP client. copy() passes on the key, endpoint, API version, timeout and
// retries, but its constructor reads some variables again (organisation, project, custom headers, a missing
// credential: clients.cpp lists them per library), so the copy then takes the constructor's client's value of
// each: every loop's client, the first too, sends what the constructor resolved, whatever the environment
// says later.
void keep_copied_client(const py::object& self, const py::module_& library, const py::object& client_type,
                        py::dict args);

// For Cohere's clients (client_type: its AsyncClientV2): the key is `api_key`, else CO_API_KEY, else
// COHERE_API_KEY as set now (None when none is: the client then refuses at construction); every client, the
// constructor's too, is made with that key over an httpx.AsyncClient of the library's defaults (300 s timeout,
// redirects followed) with the shared TLS context.
void keep_cohere_client(const py::object& self, const py::object& client_type, const py::object& api_key);

// {"api_key": api_key}, with None for an empty key (the client library then reads its own variable).
py::dict key_argument(const py::object& api_key);

// The client for the running event loop (a RuntimeError outside one).
py::object client_for(const py::object& self);

}  // namespace sorvex::kit
