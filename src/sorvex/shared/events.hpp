// The event bus as the graph's run loop reaches it from C++.
#pragma once

#include "runtime/task.hpp"

namespace sorvex::shared {

// True when `bus` is exactly a PipelineEventBus (not a subclass, which may override emit).
bool is_event_bus(py::handle bus);

// The handlers `bus` (exactly a PipelineEventBus) holds for events of class `cls`, as emit_event finds them;
// empty when there are none (no entry, or an empty list).
py::object handlers_of(py::handle bus, py::handle cls);

// Calls the handlers of `entry` (what handlers_of found) with `event`, in order from position `from`, as
// emit_event does. Plain handlers are called here and now; the Task it hands back finishes the walk after the
// first handler that returned a coroutine, and is empty when nothing is left to await.
rt::Task<py::object> deliver(py::object entry, py::object event, Py_ssize_t from = 0);

// PipelineEventBus.emit: delivers `event` to the handlers of its exact class.
rt::Task<py::object> emit_event(py::object bus, py::object event);

}  // namespace sorvex::shared
