// The event bus as the graph's run loop reaches it from C++.
#pragma once

#include "runtime/task.hpp"

namespace sorvex::shared {

// True when `bus` is exactly a PipelineEventBus (not a subclass, which may override emit).
bool is_event_bus(py::handle bus);

// PipelineEventBus.emit: delivers `event` to the handlers of its exact class.
rt::Task<py::object> emit_event(py::object bus, py::object event);

}  // namespace sorvex::shared
