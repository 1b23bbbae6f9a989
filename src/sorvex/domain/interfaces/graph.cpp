// sorvex.domain.interfaces.graph: the contracts of graph nodes, routers and checkpoint stores.
#include "runtime/modules.hpp"
#include "sorvex/domain/interfaces/contract.hpp"

namespace domain = sorvex::domain;
namespace contracts = sorvex::contracts;

// Defines two generic abstract classes, for nodes and routers, and one Protocol for checkpoint
// stores, all from the operation tables.
SORVEX_MODULE(domain_interfaces_graph, m) {
  py::module_ typing = py::module_::import("typing");
  py::object S = sorvex::rt::type_var(m, "S");  // the type variable of the run state
  // Shared by both classes below, as in class BaseNode(ABC, Generic[S]).
  py::tuple generic_bases = py::make_tuple(py::module_::import("abc").attr("ABC"), typing.attr("Generic")[S]);

  // Nodes have no Contract table, so the name is written here; it should match the one in the
  // operation's table, which qualifies its coroutine's name.
  domain::define_contract(m, "BaseNode",
                          "One transform step in a state graph.\n"
                          "SRP: transform state \u2192 state. Does NOT traverse, route, or own infra.\n"
                          "Pattern: Strategy.",
                          generic_bases, {contracts::graph::run});
  domain::define_contract(m, "BaseRouter",
                          "Returns a routing key from the current state.\n"
                          "SRP: map state to a string key. Does NOT traverse or execute nodes.\n"
                          "Pattern: Strategy.",
                          generic_bases, {contracts::graph::route});
  namespace c = contracts::checkpointer;
  // These operations are not marked abstract; isinstance() looks for their presence.
  domain::define_protocol(m, c::contract, {c::aput, c::aget, c::adelete});
}
