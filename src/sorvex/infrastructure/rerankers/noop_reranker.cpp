// sorvex.infrastructure.rerankers.noop_reranker: NoOpReranker, threshold filtering and a cut by the
// scores the chunks already carry. Only an explicit import of this module registers "noop".
#include <string>
#include <vector>

#include "core/rank_fusion.hpp"
#include "runtime/fields.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/rerankers/common.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;
namespace contracts = sorvex::contracts;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kRerankerDoc = "Score-only reranker \u2014 no model required.";

// Keeps the chunks whose score >= score_threshold (the interpreter's comparison, so a NaN on either side
// keeps nothing), orders them by score, best first and stable, and cuts to top_n. The chunk objects
// themselves are returned.
py::object rerank(py::handle chunks, py::handle top_n, py::handle threshold) {
  Py_ssize_t limit = sorvex::rerankers::result_limit(top_n);
  py::list kept;
  std::vector<double> scores;
  bool plain_floats = true;  // every kept score an exact float: ordered in C++
  for (py::handle chunk : chunks) {
    py::object score = SORVEX_ATTR(chunk, "score");
    int passes = PyObject_RichCompareBool(score.ptr(), threshold.ptr(), Py_GE);
    if (passes < 0) throw py::error_already_set();
    if (passes == 0) continue;
    kept.append(chunk);
    if (plain_floats && PyFloat_CheckExact(score.ptr())) {
      scores.push_back(PyFloat_AS_DOUBLE(score.ptr()));
    } else {
      plain_floats = false;
    }
  }
  py::list best;
  if (plain_floats) {  // no NaN here: NaN never passes the filter
    for (size_t i : sorvex::core::rank_descending(scores, static_cast<size_t>(limit))) best.append(kept[i]);
  } else {  // other numbers order as the interpreter orders them
    py::object sorted = rt::builtin("sorted")(kept, py::arg("key") = SORVEX_CACHED_ATTR("operator", "attrgetter")("score"),
                                              py::arg("reverse") = true);
    Py_ssize_t n = std::min<Py_ssize_t>(limit, py::len(sorted));
    for (Py_ssize_t i = 0; i < n; ++i) best.append(sorted[py::int_(i)]);
  }
  return rt::make_ok(best);
}

rt::Task<py::object> arerank(py::object chunks, py::object top_n, py::object threshold) {
  co_return rerank(chunks, top_n, threshold);
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_rerankers_noop_reranker, m) {
  kit::Adapter(m, kit::adapters::NoOpReranker, kRerankerDoc)
      // The configuration reader passes model and api_key to every reranker; this one needs neither.
      .init([](py::object, py::kwargs) {})
      .task<contracts::reranker::arerank>([](py::object, py::object, py::object chunks, py::object top_n,
                                             py::object threshold) { return arerank(chunks, top_n, threshold); })
      .define();
}
