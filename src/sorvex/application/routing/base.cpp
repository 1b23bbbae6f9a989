// sorvex.application.routing.base: the router contract under the routing package.
#include "runtime/modules.hpp"

SORVEX_MODULE(application_routing_base, m) {
  sorvex::rt::gather(m, {{"sorvex.domain.interfaces.graph", {"BaseRouter"}}});
}
