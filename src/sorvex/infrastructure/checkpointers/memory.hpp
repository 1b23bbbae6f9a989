// Direct access to the in-memory checkpoint store for the graph's run loop.
#pragma once

#include "runtime/py.hpp"

namespace sorvex::checkpointers {

// The InMemoryCheckpointer class once its module has loaded, else nullptr.
PyObject* memory_checkpointer_type();

// The store's map from thread id to state, when `store` is exactly an InMemoryCheckpointer; else null.
py::object memory_store_map(py::handle store);

}  // namespace sorvex::checkpointers
