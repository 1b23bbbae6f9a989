// The client helpers of clients.hpp.
#include "sorvex/infrastructure/clients.hpp"

#include <functional>
#include <string>
#include <utility>

#include "runtime/coroutine.hpp"
#include "runtime/fields.hpp"

namespace sorvex::kit {
namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kTransportDoc =
    "Sends each request through the running event loop's connection pool made with this transport's settings,\n"
    "made on first use in that loop and kept and closed by the loop.";

// type(**args)
py::object call_with(const py::handle& type, const py::dict& args) {
  PyObject* made = PyObject_Call(type.ptr(), py::tuple().ptr(), args.ptr());
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

// The HTTP library an httpx-style client class is built on: the root package of the first class named
// AsyncClient in its method resolution order ("httpx2" for openai's DefaultAsyncHttpxClient).
std::string http_library_of(const py::object& client_class) {
  py::object mro = client_class.attr("__mro__");
  if (!PyTuple_Check(mro.ptr())) throw py::type_error("__mro__ must be a tuple");
  for (py::handle base : py::reinterpret_borrow<py::tuple>(mro)) {
    if (py::str(base.attr("__name__")).cast<std::string>() != "AsyncClient") continue;
    std::string module = py::str(base.attr("__module__"));
    return module.substr(0, module.find('.'));
  }
  throw py::type_error(std::string(py::str(client_class.attr("__qualname__"))) + " is not an httpx-style AsyncClient");
}

// ---- the transport --------------------------------------------------------------------------------------------

// transport.handle_async_request(request): the running loop's pool kept under the transport's key (made from
// its settings on first use in the loop) handles the request; its awaitable is returned as it is.
py::object handle_async_request(py::object self, py::object request) {
  py::object key = SORVEX_ATTR(self, "_key");
  py::object pool = loop_client(key, [&self] {
    py::object settings = SORVEX_ATTR(self, "_settings");
    if (!PyDict_Check(settings.ptr())) throw py::type_error("_settings must be a dict");
    return call_with(SORVEX_ATTR(self, "_pool_class"), py::reinterpret_borrow<py::dict>(settings));
  });
  return pool.attr(SORVEX_STR("handle_async_request"))(request);
}

rt::Task<py::object> nothing_to_close() { co_return py::none(); }

// made[name], else make()'s result stored there; two threads may make one at once: the first stored is the one
// every caller gets.
py::object once_per_library(const py::dict& made, const std::string& http, const std::function<py::object()>& make) {
  py::str name(http);
  PyObject* found = PyDict_GetItemWithError(made.ptr(), name.ptr());
  if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  py::object value = make();
  PyObject* stored = PyDict_SetDefault(made.ptr(), name.ptr(), value.ptr());
  if (stored == nullptr) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(stored);
}

// The transport class of the HTTP library `http`, a subclass of its AsyncBaseTransport made on first use: one
// per library and process.
py::object transport_class(const std::string& http) {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> classes;
  py::dict made = classes.call_once_and_store_result([] { return py::object(py::dict()); }).get_stored();
  return once_per_library(made, http, [&http] {
    py::object base = py::module_::import(http.c_str()).attr("AsyncBaseTransport");
    py::dict ns;
    ns["__doc__"] = py::str(kTransportDoc);
    ns["__module__"] = py::str("sorvex.infrastructure");
    ns["__qualname__"] = py::str("_LoopTransport");
    ns["handle_async_request"] = rt::method("handle_async_request", handle_async_request, py::arg("request"));
    // The pools are the loops': the HTTP client closing closes none of them.
    ns["aclose"] = rt::method("aclose", [](py::object) { return rt::to_coroutine(nothing_to_close(), "_LoopTransport.aclose"); });
    for (const char* method : {"handle_async_request", "aclose"}) {
      ns[method].attr("__qualname__") = std::string("_LoopTransport.") + method;
      ns[method].attr("__module__") = ns["__module__"];
    }
    return rt::builtin("type")("_LoopTransport", py::make_tuple(base), ns);
  });
}

// A transport of `http` whose loops' pools are `http.AsyncHTTPTransport(verify=<the shared TLS context>,
// limits=limits[, proxy=proxy])`, kept by each loop under the key (library, context, limits, proxy): what makes
// the pool, so transports with the same settings share a loop's pool.
py::object loop_transport(const std::string& http, const py::object& limits, const py::object& proxy) {
  py::object context = tls_context(http.c_str());
  py::dict settings;
  settings["verify"] = context;
  settings["limits"] = limits;
  if (!proxy.is_none()) settings["proxy"] = proxy;
  py::tuple limits_key = py::make_tuple(limits.attr("max_connections"), limits.attr("max_keepalive_connections"),
                                        limits.attr("keepalive_expiry"));
  py::object transport = transport_class(http)();
  transport.attr("_key") = py::make_tuple(py::str("http"), py::str(http), context, limits_key, proxy);
  transport.attr("_pool_class") = py::module_::import(http.c_str()).attr("AsyncHTTPTransport");
  transport.attr("_settings") = settings;
  return transport;
}

// ---- the proxies ----------------------------------------------------------------------------------------------

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Whether `host` (up to a "/") is an address of `family` ("IPv4Address", "IPv6Address").
bool is_address(const std::string& host, const char* family) {
  py::object type = py::module_::import("ipaddress").attr(family);
  PyObject* made = PyObject_CallOneArg(type.ptr(), py::str(host.substr(0, host.find('/'))).ptr());
  if (made == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return false;
  }
  Py_DECREF(made);
  return true;
}

// The proxy of each URL pattern as the environment names them now ({"http://": "http://proxy:3128",
// "all://localhost": None, ...}, None: no proxy), read as httpx and httpx2 read them for a client of their own:
// urllib's getproxies() (both cases of each variable, the lower one first), a scheme-less proxy taken as
// http://, and each NO_PROXY entry a pattern of its own ("*" alone: no proxy at all).
py::dict environment_proxies() {
  py::object found = SORVEX_CACHED_ATTR("urllib.request", "getproxies")();
  if (!PyDict_Check(found.ptr())) throw py::type_error("getproxies() must return a dict");
  py::dict info = py::reinterpret_borrow<py::dict>(found);
  auto entry = [&info](const char* name) -> std::string {
    py::object value = rt::get_or(info, py::str(name), py::str(""));
    return PyUnicode_Check(value.ptr()) ? value.cast<std::string>() : std::string();
  };
  py::dict mounts;
  for (const char* scheme : {"http", "https", "all"}) {
    std::string proxy = entry(scheme);
    if (proxy.empty()) continue;
    mounts[py::str(std::string(scheme) + "://")] = py::str(proxy.find("://") != std::string::npos ? proxy : "http://" + proxy);
  }
  std::string no = entry("no");
  size_t start = 0;
  while (start <= no.size()) {
    size_t end = no.find(',', start);
    if (end == std::string::npos) end = no.size();
    std::string host = py::str(py::str(no.substr(start, end - start)).attr("strip")()).cast<std::string>();
    start = end + 1;
    if (host == "*") return py::dict();
    if (host.empty()) continue;
    std::string pattern;
    if (host.find("://") != std::string::npos) {
      pattern = host;
    } else if (is_address(host, "IPv4Address")) {
      pattern = "all://" + host;
    } else if (is_address(host, "IPv6Address")) {
      size_t slash = host.find('/');
      pattern = slash == std::string::npos ? "all://[" + host + "]"
                                           : "all://[" + host.substr(0, slash) + "]/" + host.substr(slash + 1);
    } else if (py::str(py::str(host).attr("lower")()).cast<std::string>() == "localhost" || starts_with(host, "[") ||
               (starts_with(host, "*.") && host.find('/') == std::string::npos)) {
      pattern = "all://" + host;
    } else if (host.find('/') == std::string::npos) {
      pattern = "all://*" + host;
    } else {
      continue;
    }
    mounts[py::str(pattern)] = py::none();
  }
  return mounts;
}

// client_class(**args, transport=direct, mounts=mounts); a pattern the HTTP library cannot parse is left out,
// as the library leaves out such an entry of the environment.
py::object client_with_mounts(const py::object& client_class, py::dict args, const py::object& direct,
                              const py::dict& mounts) {
  args["transport"] = direct;
  args["mounts"] = mounts;
  try {
    return call_with(client_class, args);
  } catch (py::error_already_set& e) {
    if (mounts.empty() || !e.matches(PyExc_Exception)) throw;
  }
  py::dict parsed;
  for (auto [pattern, transport] : mounts) {
    py::dict one;
    one[pattern] = transport;
    py::dict probe;
    probe["transport"] = direct;
    probe["mounts"] = one;
    try {
      call_with(client_class, probe);
      parsed[pattern] = transport;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
    }
  }
  args["mounts"] = parsed;
  return call_with(client_class, args);
}

}  // namespace SORVEX_UNIT
}  // namespace

py::object tls_context(const char* http) {
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> contexts;
  py::dict made = contexts.call_once_and_store_result([] { return py::object(py::dict()); }).get_stored();
  return SORVEX_UNIT::once_per_library(made, http, [http] {
    return py::object(py::module_::import(http).attr("create_ssl_context")());
  });
}

py::object loop_http_client(const py::object& client_class, const py::object& limits, py::dict args,
                            const py::dict& proxies) {
  std::string http = SORVEX_UNIT::http_library_of(client_class);
  py::dict resolved = SORVEX_UNIT::environment_proxies();
  for (auto [pattern, proxy] : proxies) resolved[pattern] = proxy;
  py::object direct = SORVEX_UNIT::loop_transport(http, limits, py::none());
  py::dict mounts;
  for (auto [pattern, proxy] : resolved) {
    mounts[pattern] = proxy.is_none() ? py::object(py::none())
                                      : SORVEX_UNIT::loop_transport(http, limits, py::str(proxy));
  }
  return SORVEX_UNIT::client_with_mounts(client_class, std::move(args), direct, mounts);
}

py::object default_limits(const py::module_& http) {
  return http.attr("Limits")(py::arg("max_connections") = 100, py::arg("max_keepalive_connections") = 20);
}

py::object vendor_client(const py::module_& library, const py::object& client_type, py::dict args) {
  args["http_client"] =
      loop_http_client(library.attr("DefaultAsyncHttpxClient"), library.attr("DEFAULT_CONNECTION_LIMITS"));
  return SORVEX_UNIT::call_with(client_type, args);
}

py::object cohere_client(const py::object& client_type, const py::object& api_key) {
  py::handle environ = SORVEX_CACHED_ATTR("os", "environ");
  py::object key = api_key;
  if (!rt::given(key)) {
    py::object fallback = rt::call_method(environ, SORVEX_STR("get"), {py::str("COHERE_API_KEY")});
    key = rt::call_method(environ, SORVEX_STR("get"), {py::str("CO_API_KEY"), fallback});
  }
  py::module_ httpx = py::module_::import("httpx");
  py::dict http_args;
  http_args["timeout"] = py::int_(300);
  http_args["follow_redirects"] = py::bool_(true);
  py::dict args;
  args["api_key"] = key;
  args["timeout"] = py::int_(300);  // the library's default, which it applies only to an HTTP client of its own
  args["httpx_client"] = loop_http_client(httpx.attr("AsyncClient"), default_limits(httpx), http_args);
  return SORVEX_UNIT::call_with(client_type, args);
}

py::dict key_argument(const py::object& api_key) {
  py::dict args;
  args["api_key"] = rt::given(api_key) ? api_key : py::object(py::none());
  return args;
}

void refuse_pickling(py::dict ns) {
  // A shallow copy stays what the interpreter's default makes: a new instance sharing every attribute.
  ns["__copy__"] = rt::method("__copy__", [](py::object self) {
    py::object copied = rt::builtin("object").attr("__new__")(py::type::handle_of(self));
    py::object target = copied.attr("__dict__");
    if (!PyDict_Check(target.ptr())) throw py::type_error("__dict__ must be a dict");
    if (PyDict_Update(target.ptr(), self.attr("__dict__").ptr()) < 0) throw py::error_already_set();
    return copied;
  });
  ns["__reduce_ex__"] = rt::method(
      "__reduce_ex__",
      [](py::object self, py::object protocol) -> py::object {
        (void)protocol;
        std::string name = py::str(py::type::handle_of(self).attr("__name__"));
        throw py::type_error("cannot pickle '" + name + "' object: it holds credentials");
      },
      py::arg("protocol"));
}

Adapter& Adapter::refuse_pickling() {
  kit::refuse_pickling(ns_);
  return *this;
}

}  // namespace sorvex::kit
