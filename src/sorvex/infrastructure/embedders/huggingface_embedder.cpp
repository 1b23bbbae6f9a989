// sorvex.infrastructure.embedders.huggingface_embedder: HuggingFaceEmbedder, a transformers
// feature-extraction pipeline run in process on the instance's own worker
// (sorvex/infrastructure/local_model.hpp), each text's token vectors mean-pooled into one vector.
// Registered as "huggingface" in the embedder registry.
//
// Pooling: every token vector counts with equal weight (no attention mask, no normalisation); each
// dimension's mean is exact as statistics.mean computes it (exact sum, one rounding), done in C++ without
// the GIL (src/core/exact_mean.*) and in the interpreter for what that cannot do exactly (values that
// are not floats, exponents too far apart).
#include <algorithm>
#include <optional>
#include <vector>

#include "core/exact_mean.hpp"
#include "runtime/errors.hpp"
#include "runtime/fields.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/infrastructure/embedders/local_embedder.hpp"

namespace rt = sorvex::rt;
namespace local_model = sorvex::local_model;
namespace kit = sorvex::kit;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kEmbedderDoc =
    "Local embedder using a HuggingFace transformers feature-extraction pipeline.\n"
    "Loads lazily; blocking inference runs in a threadpool.\n"
    "Pattern: Adapter.";

// pipeline("feature-extraction", model=_model_name, device=_device)
py::object build_pipeline(const py::object& self, const py::object& pipeline) {
  return pipeline("feature-extraction", py::arg("model") = SORVEX_ATTR(self, "_model_name"),
                  py::arg("device") = SORVEX_ATTR(self, "_device"));
}

const local_model::Spec kPipeline{"_pipeline", "transformers", "pipeline",
                                  "Install 'transformers' and 'torch' to use HuggingFaceEmbedder.", build_pipeline};

py::tuple as_tuple(py::handle seq) {
  PyObject* t = PySequence_Tuple(seq.ptr());
  if (t == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::tuple>(t);
}

// The mean of each column of the token vectors, over as many columns as the shortest token vector has.
py::list pool(py::handle token_vectors) {
  py::tuple rows = as_tuple(token_vectors);
  const Py_ssize_t n = PyTuple_GET_SIZE(rows.ptr());
  std::vector<py::tuple> cells;
  cells.reserve(static_cast<size_t>(n));
  Py_ssize_t width = n > 0 ? PY_SSIZE_T_MAX : 0;
  for (py::handle row : rows) {
    cells.push_back(as_tuple(row));
    width = std::min(width, PyTuple_GET_SIZE(cells.back().ptr()));
  }
  // Exact floats are copied out (tokens x width, row-major) and averaged without the GIL.
  std::vector<double> values(static_cast<size_t>(n * width));
  std::vector<char> plain(static_cast<size_t>(width), 1);
  for (Py_ssize_t t = 0; t < n; ++t) {
    for (Py_ssize_t k = 0; k < width; ++k) {
      PyObject* v = PyTuple_GET_ITEM(cells[static_cast<size_t>(t)].ptr(), k);
      if (PyFloat_CheckExact(v)) {
        values[static_cast<size_t>(t * width + k)] = PyFloat_AS_DOUBLE(v);
      } else {
        plain[static_cast<size_t>(k)] = 0;
      }
    }
  }
  std::vector<std::optional<double>> means(static_cast<size_t>(width));
  {
    py::gil_scoped_release unlocked;
    for (Py_ssize_t k = 0; k < width; ++k) {
      if (plain[static_cast<size_t>(k)]) {
        means[static_cast<size_t>(k)] = sorvex::core::exact_mean(values.data() + k, static_cast<size_t>(n),
                                                                  static_cast<size_t>(width));
      }
    }
  }
  // statistics.mean runs Python code: the list is made only when every element exists.
  std::vector<py::object> elements(static_cast<size_t>(width));
  for (Py_ssize_t k = 0; k < width; ++k) {
    py::object mean;
    if (means[static_cast<size_t>(k)]) {
      mean = py::float_(*means[static_cast<size_t>(k)]);
    } else {
      py::list column(n);
      for (Py_ssize_t t = 0; t < n; ++t) {
        PyObject* v = PyTuple_GET_ITEM(cells[static_cast<size_t>(t)].ptr(), k);
        PyList_SET_ITEM(column.ptr(), t, Py_NewRef(v));
      }
      mean = SORVEX_CACHED_ATTR("statistics", "mean")(column);
    }
    elements[static_cast<size_t>(k)] = std::move(mean);
  }
  py::list vector(width);
  for (Py_ssize_t k = 0; k < width; ++k) PyList_SET_ITEM(vector.ptr(), k, elements[static_cast<size_t>(k)].release().ptr());
  return vector;
}

// On the worker: one pipeline call per text, in input order; element 0 of each result holds the token vectors.
py::object encode_sync(py::object self, py::object texts) {
  py::object pipe = local_model::load(self, kPipeline);
  py::list vectors;
  for (py::handle text : as_tuple(texts)) {
    py::object out = pipe(text);
    PyObject* tokens = PySequence_GetItem(out.ptr(), 0);
    if (tokens == nullptr) throw py::error_already_set();
    vectors.append(pool(py::reinterpret_steal<py::object>(tokens)));
  }
  return vectors;
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_embedders_huggingface_embedder, m) {
  kit::Adapter adapter(m, kit::adapters::HuggingFaceEmbedder, kEmbedderDoc);
  sorvex::embedders::add_local_methods(adapter, kPipeline, "sentence-transformers/all-MiniLM-L6-v2", encode_sync).define();
}
