// sorvex.domain.entities.route: a routing key with the router's optional reasoning.
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

// Defines a two-field record: the key must be given, while the reasoning may be left out and is
// then None.
SORVEX_MODULE(domain_entities_route, m) {
  py::object str = rt::builtin("str");
  rt::define_record(m, "RouteDecision",
                    {{"key", str},
                     {"reasoning", py::module_::import("typing").attr("Optional")[str], rt::Default{py::none()}}},
                    {.doc = "The routing key and optional reasoning from a router."});
}
