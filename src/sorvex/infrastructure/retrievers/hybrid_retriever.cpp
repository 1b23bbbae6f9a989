// sorvex.infrastructure.retrievers.hybrid_retriever: HybridRetriever, reciprocal rank fusion over the
// ranked lists of several retrievers that run concurrently.
#include <cstdint>
#include <string>
#include <vector>

#include "core/rank_fusion.hpp"
#include "runtime/fields.hpp"
#include "sorvex/infrastructure/adapter.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;
namespace contracts = sorvex::contracts;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kRetrieverDoc =
    "Combines multiple retrievers via Reciprocal Rank Fusion (RRF).\n"
    "SRP: merge and deduplicate results from N retrievers. Does NOT embed or store.\n"
    "Pattern: Composite.";

std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// `value` as a Python int (anything operator.index accepts) that is not negative.
py::object non_negative_int(py::handle value, const char* what) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    throw py::type_error(std::string(what) + " must be an integer, not " + type_name(value));
  }
  auto number = py::reinterpret_steal<py::object>(index);
  int negative = PyObject_RichCompareBool(number.ptr(), py::int_(0).ptr(), Py_LT);
  if (negative < 0) throw py::error_already_set();
  if (negative == 1) {
    throw py::value_error(std::string(what) + " must be a non-negative integer, got " + py::repr(number).cast<std::string>());
  }
  return number;
}

// How many fused chunks a call may return: `top_k` checked, with values beyond the address space clamped.
Py_ssize_t result_limit(py::handle top_k) {
  py::object number = non_negative_int(top_k, "top_k");
  Py_ssize_t limit = PyNumber_AsSsize_t(number.ptr(), nullptr);
  if (limit == -1 && PyErr_Occurred()) throw py::error_already_set();
  return limit;
}

// Closes coroutines that were made but never started, so none is reported as never awaited. A failure
// to close is reported as unraisable: the error that stopped the setup is the one the caller sees.
void close_unstarted(const py::list& pending) {
  for (py::handle awaitable : pending) {
    PyObject* r = PyObject_CallMethod(awaitable.ptr(), "close", nullptr);
    if (r == nullptr) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();  // an awaitable without close holds nothing to release
      } else {
        PyErr_WriteUnraisable(awaitable.ptr());
      }
    }
    Py_XDECREF(r);
  }
}

// Sets up retriever.aretrieve(query, top_k=..., metadata_filter=...) for every sub-retriever, in list
// order, then hands them all to asyncio.gather(..., return_exceptions=True). An error while setting up
// leaves here unchanged, and no sub-retrieval runs. Returns None when there are no sub-retrievers.
py::object start_all(py::handle self, py::handle query, py::handle top_k, py::handle filter) {
  py::list pending;
  try {
    for (py::handle retriever : SORVEX_ATTR(self, "_retrievers")) {
      py::object awaitable = contracts::call<contracts::retriever::aretrieve, 1>(retriever, query, top_k, filter);
      // gather would schedule the earlier sub-retrievals before rejecting this one: check it here.
      if (!rt::is_awaitable(awaitable)) {
        throw py::type_error(type_name(retriever) + ".aretrieve() returned " + type_name(awaitable) +
                             ", which is not awaitable");
      }
      pending.append(awaitable);
    }
  } catch (...) {
    close_unstarted(pending);
    throw;
  }
  if (pending.empty()) return py::none();
  std::vector<PyObject*> args;
  args.reserve(pending.size() + 1);
  for (py::handle awaitable : pending) args.push_back(awaitable.ptr());
  args.push_back(Py_True);
  PyObject* gathering = PyObject_Vectorcall(SORVEX_CACHED_ATTR("asyncio", "gather").ptr(), args.data(),
                                            pending.size(), SORVEX_KWNAMES("return_exceptions").ptr());
  if (gathering == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(gathering);
}

// The reciprocal-rank term of a 0-based rank: the integer sum k + rank + 1 first, then 1.0 divided by it.
// Sums beyond 64 bits are formed with the interpreter's integers, so every k gives the exact same term.
double rank_term(py::handle k, bool k_fits, std::int64_t k_value, Py_ssize_t rank) {
  double term = 0.0;
  if (k_fits && sorvex::core::rrf_term(k_value, rank, term)) return term;
  py::object sum = py::reinterpret_borrow<py::object>(k) + py::int_(rank + 1);
  PyObject* quotient = PyNumber_TrueDivide(py::float_(1.0).ptr(), sum.ptr());
  if (quotient == nullptr) throw py::error_already_set();
  term = PyFloat_AsDouble(quotient);
  Py_DECREF(quotient);
  if (term == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return term;
}

// The text of a failed sub-retrieval: str() of the raised error or of the Err's error.
py::str failure_text(py::handle outcome) {
  if (rt::is_err(outcome)) return py::str(SORVEX_ATTR(outcome, "error"));
  if (PyExceptionInstance_Check(outcome.ptr())) return py::str(outcome);
  return py::str("expected Ok or Err, got " + type_name(outcome));
}

// Fuses the sub-retrievers' outcomes (one per sub-retriever, in list order) by reciprocal rank.
py::object fuse(py::handle self, py::handle outcomes, Py_ssize_t limit) {
  py::object k = non_negative_int(SORVEX_ATTR(self, "_k"), "k");
  int overflow = 0;
  long long k_value = PyLong_AsLongLongAndOverflow(k.ptr(), &overflow);
  if (k_value == -1 && PyErr_Occurred()) throw py::error_already_set();
  bool k_fits = overflow == 0;

  py::dict position;                // chunk id -> index into scores/chunks, in the order ids were first met
  std::vector<double> scores;       // fused score per id, summed in met order
  std::vector<py::object> chunks;   // the last chunk met per id
  bool any_ok = false;
  py::object first_failure;
  for (py::handle outcome : outcomes) {
    if (!rt::is_ok(outcome)) {
      if (!first_failure) first_failure = py::reinterpret_borrow<py::object>(outcome);  // Err, raised, or not a Result
      continue;
    }
    any_ok = true;
    Py_ssize_t rank = 0;
    for (py::handle chunk : SORVEX_ATTR(outcome, "value")) {
      double term = rank_term(k, k_fits, k_value, rank++);
      py::object id = SORVEX_ATTR(chunk, "id");
      PyObject* seen = PyDict_GetItemWithError(position.ptr(), id.ptr());
      if (seen == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object index = py::int_(scores.size());
        if (PyDict_SetItem(position.ptr(), id.ptr(), index.ptr()) < 0) throw py::error_already_set();
        scores.push_back(0.0 + term);
        chunks.push_back(py::reinterpret_borrow<py::object>(chunk));
      } else {
        size_t i = PyLong_AsSize_t(seen);
        scores[i] += term;
        chunks[i] = py::reinterpret_borrow<py::object>(chunk);
      }
    }
  }
  // Every sub-retrieval failed: that is a failed retrieval, not an empty one.
  if (!any_ok && first_failure) {
    py::object message = py::str("All retrievers failed: ") + failure_text(first_failure);
    return rt::make_err(contracts::family_class(contracts::Family::retrieval)(message));
  }
  py::list fused;
  for (size_t i : sorvex::core::rank_descending(scores, static_cast<size_t>(limit))) {
    py::object score = py::float_(scores[i]);
    fused.append(rt::call_method(chunks[i], SORVEX_STR("with_score"), {score}));
  }
  return rt::make_ok(fused);
}

rt::Task<py::object> aretrieve(py::object self, py::object query, py::object top_k, py::object filter) {
  Py_ssize_t limit = result_limit(top_k);
  rt::Held<> gathering = start_all(self, query, top_k, filter);
  if (gathering.is_none()) co_return rt::make_ok(py::list());
  rt::Held<> outcomes = co_await rt::await_py(std::move(gathering));
  co_return fuse(self, outcomes, limit);
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_retrievers_hybrid_retriever, m) {
  kit::Adapter(m, kit::adapters::HybridRetriever, kRetrieverDoc)
      .init(
          [](py::object self, py::object retrievers, py::object k) {
            // A k of -1 or less would make some divisor k + rank + 1 zero or negative.
            py::object constant = non_negative_int(k, "k");
            self.attr("_retrievers") = retrievers;
            self.attr("_k") = constant;
          },
          py::arg("retrievers"), py::arg("k") = 60)
      .task<contracts::retriever::aretrieve>(aretrieve)
      .define();
}
