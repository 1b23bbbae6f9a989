// A model that runs in process, loaded lazily on a worker of its own: the shared piece of every
// local-model adapter (the transformers and sentence-transformers embedders, the cross-encoder reranker,
// and the local generation providers).
//
// The scheme, for an adapter instance `self`:
//  - the constructor calls `init`: it stores the model identifier and the device in `_model_name` and
//    `_device`, None in the field that will hold the loaded object (the adapter's `Spec::field`), and a new
//    thread pool with exactly one worker in `_executor`. Nothing is imported and no file is touched, so
//    construction works where the model runtime is not installed;
//  - every blocking step (import of the runtime, building the model, inference) runs as one job on that
//    worker, handed over with `on_worker` (the running loop's run_in_executor). The caller's frame resumes
//    on the loop thread; the loop serves other work meanwhile;
//  - the job starts with `load`: the loaded object when there is one, otherwise it imports the runtime's
//    entry point (an ImportError becomes ImportError(install message) from the original), builds the model
//    with the adapter's `build` and stores it in the field only when that succeeded;
//  - no lock guards the load: the single worker is the serialisation. Jobs of one instance, from any number
//    of concurrent calls or event loops, run one after another in submission order, so concurrent first
//    calls build the model once and the model is never used by two threads at once. A failed load leaves
//    the field None and the next job tries again from the import on;
//  - a cancelled caller stops waiting; a job the worker has started runs to its end (a load it finishes
//    still fills the field), a job still queued does not run. The pool is never shut down.
#pragma once

#include "runtime/coroutine.hpp"
#include "runtime/py.hpp"

namespace sorvex::local_model {

// One kind of local model.
struct Spec {
  const char* field;            // the instance attribute holding the loaded object ("_model", "_pipeline")
  const char* module;           // the runtime's module ("sentence_transformers")
  const char* entry;            // the entry point taken from it ("SentenceTransformer")
  const char* install_message;  // "Install 'sentence-transformers' to use SentenceTransformerEmbedder."
  // Builds the model from the entry point with the instance's settings (`_model_name`, `_device`).
  py::object (*build)(const py::object& self, const py::object& entry);
};

// Stores `_model_name`, `_device`, then what start_worker stores.
void init(const py::object& self, const Spec& spec, py::object model_name, py::object device);

// Stores None in `spec.field` (nothing loaded yet) and a new one-worker pool in `_executor`.
void start_worker(const py::object& self, const Spec& spec);

// The loaded object of `self`, loading it first when there is none. Runs on the worker thread.
py::object load(const py::object& self, const Spec& spec);

// Awaits fn(*args) run on `self._executor` through the running loop's run_in_executor.
sorvex::rt::PyAwait on_worker(const py::object& self, py::handle fn, py::args args);

// The default builder: entry(_model_name, device=_device).
py::object build_with_device(const py::object& self, const py::object& entry);

}  // namespace sorvex::local_model
