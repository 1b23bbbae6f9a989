// What adapters holding a hosted client share: the vendor's client built once, whose HTTP client sends each
// request through the running event loop's own connection pool; and refusing to be pickled since they hold
// credentials.
//
// An asynchronous HTTP connection pool serves only the event loop it first ran on, and applications run many
// loops (asyncio.run per request or job, threads with loops of their own). Nothing else of a vendor's client is
// bound to a loop: its key, endpoint, headers, retries and time-outs are plain settings. So each adapter builds
// its vendor's client once, in its constructor, through the library's public constructor (`_client`, serving
// every request from every loop), and hands it an HTTP client whose transport is ours: for each request it
// takes the running loop's pool made with the same settings (kit::loop_client), made on first use in that loop,
// kept by the loop and closed inside it when the loop closes. A pool is keyed by what makes it (HTTP library,
// TLS context, limits, proxy), never by adapter or client: adapters with the same pool settings share one pool
// per loop, and adapters built per request add nothing to it.
//
// Every setting is resolved at construction: the vendor library reads its variables once, as a client built
// once does, and the proxy variables (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY, in either case) are read
// by loop_http_client, in the HTTP library's own way, and fixed into the pools' settings. A transport given to
// the HTTP client turns its own reading of them off.
//
// Building an HTTP connection pool loads the certificate authorities into a TLS context, about 50 ms, which a
// pool per `asyncio.run` would pay every time: the pools of one HTTP library share one context per process.
#pragma once

#include "sorvex/infrastructure/adapter.hpp"

namespace sorvex::kit {

// The TLS context shared by the pools that the HTTP library `http` ("httpx" or "httpx2") makes in this
// process: the library's own create_ssl_context(), as it would make one for each client, made once.
py::object tls_context(const char* http);

// An HTTP client `client_class(**args, transport=..., mounts=...)` (`client_class`: the AsyncClient of httpx or
// httpx2, or a subclass such as openai's DefaultAsyncHttpxClient) whose requests go through the running loop's
// pools made with `limits` (the library's Limits), the shared TLS context and, per URL, the proxy the
// environment names now (`proxies`, {"http://": url, ...}, set over the environment's). The client holds no
// pool: closing it closes nothing that a loop keeps.
py::object loop_http_client(const py::object& client_class, const py::object& limits, py::dict args = py::dict(),
                            const py::dict& proxies = py::dict());

// The HTTP library's own default connection limits (100 connections, 20 kept alive), which an AsyncClient of
// the library's making has: `http.Limits(...)`.
py::object default_limits(const py::module_& http);

// client_type(**args, http_client=<library.DefaultAsyncHttpxClient over the running loop's pools with
// library.DEFAULT_CONNECTION_LIMITS>), for the client libraries that offer those (openai, anthropic).
py::object vendor_client(const py::module_& library, const py::object& client_type, py::dict args);

// Cohere's client (client_type: its AsyncClientV2) with the key `api_key`, else CO_API_KEY, else COHERE_API_KEY
// as set now (None when none is: the client then refuses at construction), over an httpx.AsyncClient of the
// library's defaults (300 s timeout, redirects followed) sending through the running loop's pools.
py::object cohere_client(const py::object& client_type, const py::object& api_key);

// {"api_key": api_key}, with None for an empty key (the client library then reads its own variable).
py::dict key_argument(const py::object& api_key);

}  // namespace sorvex::kit
