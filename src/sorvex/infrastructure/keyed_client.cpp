/*
 * Builds a service's client eagerly in the constructor, then hands out one per event loop, falling
 * back from the per-loop map to the constructor's client to a fresh build.
 */
#include "sorvex/infrastructure/keyed_client.hpp"

#include "runtime/fields.hpp"

namespace rt = sorvex::rt;

namespace sorvex::keyed_client {

namespace {
namespace SORVEX_UNIT {

// <client class>(api_key=key): None (the library then reads its environment) when no key was given.
py::object build(const kit::Entry& entry, const char* client_class, const py::object& key) {
  py::object cls = kit::client_library(entry).attr(client_class);
  return cls(py::arg("api_key") = key);
}

}  // namespace SORVEX_UNIT
}  // namespace

void init(const py::object& self, const kit::Entry& entry, const char* client_class, const py::object& api_key) {
  py::object key = rt::given(api_key) ? api_key : py::object(py::none());
  // Built before any attribute is set, so a failure here leaves none of the three fields on the
  // instance.
  py::object first = SORVEX_UNIT::build(entry, client_class, key);
  self.attr("_api_key") = key;
  self.attr("_clients") = py::dict();
  self.attr("_first_client") = first;
}

py::object client(const py::object& self, const kit::Entry& entry, const char* client_class) {
  return kit::loop_client(self, "_clients", [&] {
    return kit::take_or_make(self, "_first_client",
                             [&] { return SORVEX_UNIT::build(entry, client_class, self.attr("_api_key")); });
  });
}

py::object copy(py::object self) {
  py::object copied = kit::shallow_copy(self);
  // Otherwise original and copy could each hand the same unclaimed client to a different loop;
  // with None, the copy builds its own when the shared map lacks one.
  copied.attr("_first_client") = py::none();
  return copied;
}

}  // namespace sorvex::keyed_client
