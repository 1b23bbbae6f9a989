/*
 * Turns the constexpr operation tables into Python objects: error classes for families, default
 * values for parameters and interned tuples of keyword names.
 */
#include "sorvex/domain/interfaces/operations.hpp"

namespace sorvex::contracts {
namespace {
namespace SORVEX_UNIT {

// Indexed by Family, so the order must follow the enum: rerank is 4 and gives "RerankError".
constexpr const char* kFamilyNames[] = {nullptr,         "GenerationError", "EmbeddingError", "VectorStoreError",
                                        "RerankError",   "RetrievalError",  "PromptError",    "CheckpointError",
                                        "ChunkingError"};
constexpr std::size_t kFamilies = sizeof(kFamilyNames) / sizeof(kFamilyNames[0]);

}  // namespace SORVEX_UNIT
}  // namespace

py::handle family_class(Family family) {
  const auto index = static_cast<std::size_t>(family);
  // Keeps the null name of Family::none, and a value past the table, from reaching the lookup.
  if (index == 0 || index >= SORVEX_UNIT::kFamilies) return py::handle();
  // One lookup per family and process; the classes live as long as the interpreter.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage[SORVEX_UNIT::kFamilies];
  return storage[index]
      .call_once_and_store_result(
          [index] { return py::module_::import("sorvex.shared.errors").attr(SORVEX_UNIT::kFamilyNames[index]); })
      .get_stored();
}

py::object Param::default_value() const {
  switch (kind) {
    case is_none:
      return py::none();
    case integer:
      // The table holds numbers as double, so a top_k default of 20 is stored as 20.0 and becomes
      // the int 20 again.
      return py::int_(static_cast<long long>(number));
    case floating:
      return py::float_(number);
    case required:
      break;
  }
  // Empty, not None: None is itself a possible default.
  return py::object();
}

namespace detail {

py::object intern_names(const Param* params, std::size_t from, std::size_t to) {
  py::tuple names(to - from);
  for (std::size_t i = from; i < to; ++i) {
    PyObject* s = PyUnicode_InternFromString(params[i].name);
    if (s == nullptr) throw py::error_already_set();
    // Takes over the reference to s. With from 1 and to 3, parameters 1 and 2 fill slots 0 and 1.
    PyTuple_SET_ITEM(names.ptr(), i - from, s);
  }
  return names;
}

}  // namespace detail
}  // namespace sorvex::contracts
