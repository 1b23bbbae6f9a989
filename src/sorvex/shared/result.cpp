// sorvex.shared.result: the two outcome variants, Ok and Err, and the Result alias for annotations.
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

SORVEX_MODULE(shared_result, m) {
  namespace rt = sorvex::rt;
  py::module_ typing = py::module_::import("typing");
  // Each variant is generic in one parameter only: Ok in its value, Err in its error.
  py::object generic = typing.attr("Generic");
  py::object T = rt::type_var(m, "T");
  py::object E = rt::type_var(m, "E");
  py::object ok = rt::define_record(m, "Ok", {{"value", T}},
                                    {.doc = "Success variant carrying a value.", .frozen = true,
                                     .bases = py::make_tuple(generic[T])});
  py::object err = rt::define_record(m, "Err", {{"error", E}},
                                     {.doc = "Failure variant carrying an error.", .frozen = true,
                                      .bases = py::make_tuple(generic[E])});
  // The type variables appear in the order T, E, so Result[int, str] stands for Union[Ok[int],
  // Err[str]]. It is an annotation alias; runtime checks go against Ok or Err.
  m.attr("Result") = typing.attr("Union")[py::make_tuple(ok[T], err[E])];
}
