// The event bus as the graph's run loop reaches it from C++.
#pragma once

#include "runtime/task.hpp"

namespace sorvex::shared {

// True when `bus` is exactly a PipelineEventBus (not a subclass, which may override emit).
bool is_event_bus(py::handle bus);

// False only when emitting an event of class `cls` on `bus` (exactly a PipelineEventBus) is a no-op: its
// `_handlers` dict holds no entry, or an empty list, for that class. Any other shape of `_handlers` counts
// as heard, so emit_event reports it as it always has.
bool may_have_handlers(py::handle bus, py::handle cls);

// PipelineEventBus.emit: delivers `event` to the handlers of its exact class.
rt::Task<py::object> emit_event(py::object bus, py::object event);

}  // namespace sorvex::shared
