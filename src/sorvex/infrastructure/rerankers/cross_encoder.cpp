// sorvex.infrastructure.rerankers.cross_encoder: CrossEncoderReranker, (query, chunk text) pairs scored by
// a sentence-transformers cross-encoder run in process on the instance's own worker
// (sorvex/infrastructure/local_model.hpp); the chunks come back best first as copies carrying the new
// scores, cut to top_n, minus those below the threshold. Registered as "cross-encoder" in the reranker
// registry.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/fields.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/infrastructure/adapter.hpp"
#include "sorvex/infrastructure/local_model.hpp"
#include "sorvex/infrastructure/rerankers/common.hpp"

namespace rt = sorvex::rt;
namespace kit = sorvex::kit;
namespace reranker = sorvex::contracts::reranker;
namespace local_model = sorvex::local_model;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kRerankerDoc =
    "Local reranker using a cross-encoder from sentence-transformers.\n"
    "Loads lazily; blocking inference runs in a threadpool.\n"
    "Pattern: Adapter.";

const local_model::Spec kModel{"_model", "sentence_transformers", "CrossEncoder",
                               "Install 'sentence-transformers' to use CrossEncoderReranker.",
                               local_model::build_with_device};

py::tuple as_tuple(py::handle seq) {
  PyObject* t = PySequence_Tuple(seq.ptr());
  if (t == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(t);
}

// On the worker: model.predict(pairs), as a list of floats, one per pair.
py::object score_sync(py::object self, py::object pairs) {
  py::object model = local_model::load(self, kModel);
  py::object predicted = rt::call_method(model, SORVEX_STR("predict"), {pairs});
  py::tuple items = as_tuple(predicted);
  std::vector<py::object> scores;
  scores.reserve(static_cast<size_t>(PyTuple_GET_SIZE(items.ptr())));
  for (py::handle item : items) {
    double score = PyFloat_AsDouble(item.ptr());
    if (score == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    scores.push_back(py::float_(score));
  }
  py::list out(static_cast<Py_ssize_t>(scores.size()));
  for (size_t i = 0; i < scores.size(); ++i) PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), scores[i].release().ptr());
  return out;
}

// The helpers below keep the interned-name macros out of the coroutine body: GCC rejects a string literal
// inside a lambda inside a coroutine ("array used as initializer").

// (query, chunk.content) for each chunk, in input order.
py::list make_pairs(const py::object& query, const py::tuple& chunks) {
  py::list pairs;  // reading `content` may run Python code: the list only ever holds whole pairs
  for (py::handle chunk : chunks) pairs.append(py::make_tuple(query, SORVEX_ATTR(chunk, "content")));
  return pairs;
}

sorvex::rt::PyAwait start_scoring(const py::object& self, const py::list& pairs) {
  return local_model::on_worker(self, SORVEX_ATTR(self, "_score_sync"), py::make_tuple(pairs));
}

py::object with_score(py::handle chunk, py::handle score) {
  return rt::call_method(chunk, SORVEX_STR("with_score"), {score});
}

rt::Task<py::object> arerank(py::object self, py::object query, py::object chunks, py::object top_n,
                             py::object threshold) {
  Py_ssize_t limit = sorvex::rerankers::result_limit(top_n);
  rt::Held<py::tuple> snapshot = as_tuple(chunks);
  const Py_ssize_t n = PyTuple_GET_SIZE(snapshot.ptr());
  if (n == 0) co_return rt::make_ok(py::list());
  rt::Held<py::list> pairs = make_pairs(query, snapshot);

  // The scoring job is the only part whose failures become an Err.
  rt::Held<> scored;
  rt::Held<> failure;
  try {
    scored = co_await start_scoring(self, pairs);
  } catch (...) {
    failure = rt::exception_from_current();
  }
  if (failure) co_return rt::err_from(failure, rt::error_class("RerankError"));

  // Chunk i pairs with score i, up to the shorter list; best first, equal scores in input order (NaN last).
  rt::Held<py::tuple> scores = as_tuple(scored);
  const Py_ssize_t m = std::min(n, PyTuple_GET_SIZE(scores.ptr()));
  std::vector<double> values(static_cast<size_t>(m));
  for (Py_ssize_t i = 0; i < m; ++i) {
    double v = PyFloat_AsDouble(PyTuple_GET_ITEM(scores.ptr(), i));
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    values[static_cast<size_t>(i)] = v;
  }
  std::vector<Py_ssize_t> order(static_cast<size_t>(m));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](Py_ssize_t a, Py_ssize_t b) {
    double x = values[static_cast<size_t>(a)], y = values[static_cast<size_t>(b)];
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x > y;
  });
  if (static_cast<Py_ssize_t>(order.size()) > limit) order.resize(static_cast<size_t>(limit));
  rt::Held<py::list> kept;
  for (Py_ssize_t i : order) {
    py::handle score = PyTuple_GET_ITEM(scores.ptr(), i);
    int passes = PyObject_RichCompareBool(score.ptr(), threshold.ptr(), Py_GE);
    if (passes < 0) throw py::error_already_set();
    if (passes == 0) continue;
    py::handle chunk = PyTuple_GET_ITEM(snapshot.ptr(), i);
    kept.append(with_score(chunk, score));
  }
  co_return rt::make_ok(kept);
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_rerankers_cross_encoder, m) {
  kit::Adapter(m, kit::adapters::CrossEncoderReranker, kRerankerDoc)
      // The configuration reader passes model and api_key to every reranker: accepted and ignored, the model
      // is chosen by model_name alone.
      .init(
          [](py::object self, py::object model_name, py::object device, py::kwargs) {
            local_model::init(self, kModel, std::move(model_name), std::move(device));
          },
          py::arg("model_name") = py::str("cross-encoder/ms-marco-MiniLM-L-6-v2"), py::arg("device") = py::str("cpu"))
      .method("_load", [](py::object self) { return local_model::load(self, kModel); })
      .method("_score_sync", score_sync, py::arg("pairs"))
      .task<reranker::arerank>(arerank)
      .define();
}
