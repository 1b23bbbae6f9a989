// sorvex.infrastructure.embedders.sentence_transformer: SentenceTransformerEmbedder, whole-text vectors
// from a sentence-transformers model run in process on the instance's own worker
// (sorvex/infrastructure/local_model.hpp). Registered as "sentence-transformer" in the embedder registry.
#include "runtime/errors.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/infrastructure/embedders/local_embedder.hpp"

namespace rt = sorvex::rt;
namespace local_model = sorvex::local_model;
namespace kit = sorvex::kit;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kEmbedderDoc =
    "Local embedder using sentence-transformers.\n"
    "Loads lazily on first call; blocking encode runs in a threadpool.\n"
    "Pattern: Adapter.";

const local_model::Spec kModel{"_model", "sentence_transformers", "SentenceTransformer",
                               "Install 'sentence-transformers' to use SentenceTransformerEmbedder.",
                               local_model::build_with_device};

// On the worker: model.encode(texts, convert_to_numpy=True).tolist(), one call for the whole list.
py::object encode_sync(py::object self, py::object texts) {
  py::object model = local_model::load(self, kModel);
  py::object encoded = rt::call_method(model, SORVEX_STR("encode"), {texts, Py_True}, SORVEX_KWNAMES("convert_to_numpy"));
  return rt::call_method(encoded, SORVEX_STR("tolist"), {});
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_embedders_sentence_transformer, m) {
  kit::Adapter adapter(m, kit::adapters::SentenceTransformerEmbedder, kEmbedderDoc);
  sorvex::embedders::add_local_methods(adapter, kModel, "all-MiniLM-L6-v2", encode_sync).define();
}
