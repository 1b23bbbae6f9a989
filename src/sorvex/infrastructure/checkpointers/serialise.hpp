// The stored form of a run state, shared by the SQLite and Redis stores: the interpreter's pickle at its
// default protocol. Unpickling runs code named by the bytes, so a store's file or server must be
// writable only by trusted processes.
#pragma once

#include <string_view>

#include "runtime/py.hpp"

namespace sorvex::checkpointers {

// pickle.dumps(state). A live token stream in `stream_gen` cannot be pickled and means nothing once the
// run is over, so such a state is written as a shallow copy whose `stream_gen` is None; `state` itself is
// not changed.
py::bytes dump_state(py::handle state);

// pickle.loads(data): a new object on every call.
py::object load_state(py::handle data);

}  // namespace sorvex::checkpointers
