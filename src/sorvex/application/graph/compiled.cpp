// sorvex.application.graph.compiled: CompiledGraph, which runs a validated graph from START to END.
//
// The run loop is C++: per node it looks the node up, awaits its `run` through the bridge and picks the
// successor. Events (and the run id and clocks that only events need) are built only when someone can
// see them: the graph has a bus, or a subclass may observe them through its own _emit.
#include <chrono>

#include "core/uuid.hpp"
#include "runtime/async_gen.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/fields.hpp"
#include "runtime/lookup.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/application/graph/engine.hpp"
#include "sorvex/shared/events.hpp"
#include "sorvex/domain/interfaces/operations.hpp"

namespace contracts = sorvex::contracts;

namespace rt = sorvex::rt;
namespace graph = sorvex::graph;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kCompiledDoc =
    "Executes a compiled state graph.\n"
    "SRP: traversal + node invocation only. Does NOT build the graph or own infra.\n"
    "Cycles are bounded by max_steps. Pattern: Template Method (traverse skeleton).";

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, the interpreter's monotonic clock

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

py::handle start_name() { return SORVEX_STR("__start__"); }
py::handle end_name() { return SORVEX_STR("__end__"); }

// Whether the length of `s`, an exact str, can be read from the object as it is.
inline bool length_known(PyObject* s) {
#if PY_VERSION_HEX < 0x030C0000
  return PyUnicode_IS_READY(s);  // a string of the old C API may not have it yet
#else
  (void)s;
  return true;
#endif
}

bool equals(py::handle a, py::handle b) {
  // Node names are texts: the same object is equal (as == finds first), and two of different lengths
  // differ, which settles most tests against END at once.
  if (a.ptr() == b.ptr()) return true;
  if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()) && length_known(a.ptr()) &&
      length_known(b.ptr()) && PyUnicode_GET_LENGTH(a.ptr()) != PyUnicode_GET_LENGTH(b.ptr())) {
    return false;
  }
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object dict_get(const py::dict& d, py::handle key) {
  if (PyDict_GET_SIZE(d.ptr()) == 0) return py::object();  // most graphs have no conditional edge at all
  PyObject* found = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(found);  // null handle when missing
}

// A dict handle that holds nothing yet (py::dict's default constructor makes an empty dict).
py::dict unset_dict() { return py::reinterpret_steal<py::dict>(py::handle()); }

// What one run reads of the graph, taken once at its start.
struct Run {
  py::object self;
  py::dict nodes = unset_dict(), normal = unset_dict(), conditional = unset_dict();
  py::object bus, checkpointer, max_steps;
  long long limit = 0;        // max_steps as a C integer, when limit_known
  bool limit_known = false;   // max_steps is exactly an int that fits
  bool exact = false;   // self is exactly CompiledGraph: its internal steps run here directly
  bool events = false;  // events can be observed: there is a bus, or a subclass's _emit
  py::object run_id;
};

// What a run keeps, for the collector, while the frame that holds it (as rt::Held<Run>) is suspended.
int visit_held(const Run& r, visitproc visit, void* arg) {
  for (const py::handle* h : {static_cast<const py::handle*>(&r.self), static_cast<const py::handle*>(&r.nodes),
                              static_cast<const py::handle*>(&r.normal), static_cast<const py::handle*>(&r.conditional),
                              static_cast<const py::handle*>(&r.bus), static_cast<const py::handle*>(&r.checkpointer),
                              static_cast<const py::handle*>(&r.max_steps), static_cast<const py::handle*>(&r.run_id)}) {
    Py_VISIT(h->ptr());
  }
  return 0;
}

// A field of the graph: read from the instance's __dict__ when there is one to read (`dict` is set only for
// an instance of exactly CompiledGraph, whose class defines none of these names), else by attribute lookup.
py::object graph_field(const py::object& self, PyObject* dict, py::handle name) {
  if (dict != nullptr) {
    PyObject* found = PyDict_GetItemWithError(dict, name.ptr());
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  return self.attr(name);
}

constexpr int kFields = 6;

// 3.12 only: there an instance's __dict__, once made, is an ordinary dict that holds every attribute, and
// the interpreter tells a dict watcher of every change to it. 3.13 keeps the attributes in the instance's
// inline storage even after the dict is made, and an attribute set there changes the dict without telling
// its watchers (measured on 3.13.0), so 3.13 walks the dict on every run, as 3.10 and 3.11 do.
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#define SORVEX_FIELD_CACHE 1
// The fields last read from an exact graph's instance dict, kept by the dict's address until the dict
// changes: a dict watcher hears of every change to a watched dict (a field set or deleted, the dict cleared
// or updated, its end) before it happens, and forgets the dict then. So while `dict` is set, the dict still
// holds these very values and they are alive: the pointers are borrowed from it, and the cache holds no
// reference that would keep the graph's objects (or a cycle through them) alive. A new __dict__ for the
// instance has another address; a dict freed and another made at the same address was forgotten when the
// first was freed.
struct FieldCache {
  int watcher = -2;  // -2: not added yet; -1: none could be added (every run walks the dict)
  PyObject* dict = nullptr;
  PyObject* fields[kFields] = {};
};

FieldCache& field_cache() {
  static FieldCache cache;  // one for the process: the module is made once
  return cache;
}

int forget_fields(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
  FieldCache& cache = field_cache();
  if (cache.dict == dict) cache.dict = nullptr;
  return 0;
}

// True, with `fields` filled, when the cache holds `dict`'s fields.
bool cached_fields(PyObject* dict, py::object* fields) {
  const FieldCache& cache = field_cache();
  if (cache.dict != dict || dict == nullptr) return false;
  for (int i = 0; i < kFields; ++i) fields[i] = py::reinterpret_borrow<py::object>(cache.fields[i]);
  return true;
}

// Remembers `dict`'s fields, every one of which the walk found in it, and watches the dict from now on.
void remember_fields(PyObject* dict, const py::object* fields) {
  FieldCache& cache = field_cache();
  if (cache.watcher == -2) {
    cache.watcher = PyDict_AddWatcher(forget_fields);
    if (cache.watcher < 0) {
      PyErr_Clear();  // every watcher slot is taken: no cache
      cache.watcher = -1;
    }
  }
  if (cache.watcher < 0) return;
  if (PyDict_Watch(cache.watcher, dict) < 0) {
    PyErr_Clear();
    return;
  }
  cache.dict = dict;
  for (int i = 0; i < kFields; ++i) cache.fields[i] = fields[i].ptr();
}
#endif

Run open_run(py::object self) {
  Run r;
  r.exact = graph::is_exactly(self, graph::known_types().compiled_graph);
  py::object dict;
  PyObject* const names[kFields] = {SORVEX_STR("_nodes").ptr(),     SORVEX_STR("_normal").ptr(),
                                    SORVEX_STR("_conditional").ptr(), SORVEX_STR("_event_bus").ptr(),
                                    SORVEX_STR("_checkpointer").ptr(), SORVEX_STR("_max_steps").ptr()};
  py::object fields[kFields];
  bool cached = false;
  if (r.exact) {
    dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!dict) throw py::error_already_set();
#ifdef SORVEX_FIELD_CACHE
    cached = cached_fields(dict.ptr(), fields);
#endif
  }
  if (r.exact && !cached) {
    // One walk over the instance dict finds the fields by address: setattr interns the names __init__
    // stores, so the keys are these very strs, and comparing addresses runs no Python code. A field the walk
    // misses (a key that is only equal, a name not there) takes the lookup below.
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    int found = 0;
    while (found < kFields && PyDict_Next(dict.ptr(), &pos, &key, &value)) {
      for (int i = 0; i < kFields; ++i) {
        if (key == names[i]) {
          if (!fields[i]) ++found;
          fields[i] = py::reinterpret_borrow<py::object>(value);
          break;
        }
      }
    }
#ifdef SORVEX_FIELD_CACHE
    // Only a dict that holds every field under these very keys is remembered; the walk ran no Python code.
    if (found == kFields && PyDict_CheckExact(dict.ptr())) remember_fields(dict.ptr(), fields);
#endif
  }
  for (int i = 0; i < kFields; ++i) {
    if (!fields[i]) fields[i] = graph_field(self, dict.ptr(), names[i]);
  }
  r.nodes = std::move(fields[0]);
  r.normal = std::move(fields[1]);
  r.conditional = std::move(fields[2]);
  r.bus = std::move(fields[3]);
  r.checkpointer = std::move(fields[4]);
  r.max_steps = std::move(fields[5]);
  if (PyLong_CheckExact(r.max_steps.ptr())) {
    int overflow = 0;
    r.limit = PyLong_AsLongLongAndOverflow(r.max_steps.ptr(), &overflow);  // cannot fail for an exact int
    r.limit_known = overflow == 0;
  }
  r.events = !r.exact || !r.bus.is_none();
  if (r.events) {
    // A random UUID's text, written straight into a new ASCII str.
    auto id = py::reinterpret_steal<py::object>(PyUnicode_New(36, 127));
    if (!id) throw py::error_already_set();
    sorvex::core::format_uuid(sorvex::core::uuid4_bytes(), reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(id.ptr())));
    r.run_id = std::move(id);
  } else {
    r.run_id = py::none();
  }
  r.self = std::move(self);
  return r;
}

// Event records. Built in plain functions: initializer lists inside coroutine bodies trip GCC 12.
#define SORVEX_EVENT(name) SORVEX_CACHED_ATTR("sorvex.shared.events", name)

py::object node_started(py::handle node, py::handle run_id) {
  return rt::fast_record(SORVEX_EVENT("NodeStarted"), {{SORVEX_STR("node_name"), node}, {SORVEX_STR("run_id"), run_id}});
}

py::object node_completed(py::handle node, py::handle run_id, double ms) {
  return rt::fast_record(SORVEX_EVENT("NodeCompleted"), {{SORVEX_STR("node_name"), node},
                                                         {SORVEX_STR("run_id"), run_id},
                                                         {SORVEX_STR("duration_ms"), py::float_(ms)}});
}

py::object route_selected(py::handle src, py::handle selected, py::handle run_id) {
  return rt::fast_record(SORVEX_EVENT("ConditionalRouteSelected"),
                         {{SORVEX_STR("src"), src}, {SORVEX_STR("selected"), selected}, {SORVEX_STR("run_id"), run_id}});
}

py::object graph_completed(py::handle run_id, Py_ssize_t steps, double ms) {
  return rt::fast_record(SORVEX_EVENT("GraphCompleted"), {{SORVEX_STR("run_id"), run_id},
                                                          {SORVEX_STR("steps"), py::int_(steps)},
                                                          {SORVEX_STR("duration_ms"), py::float_(ms)}});
}

py::object checkpoint_failed(py::handle thread_id, py::handle failure) {
  return rt::fast_record(SORVEX_EVENT("CheckpointSaveFailedWarning"),
                         {{SORVEX_STR("thread_id"), thread_id}, {SORVEX_STR("reason"), py::str(failure)}});
}

// The dispatchers below (emit_direct, emit, load_checkpoint, save_checkpoint, next) are not coroutines:
// each hands back the Task that does the work, so taking the direct path costs no coroutine frame of its own.
// Every Task starts lazily, so the work still happens when the caller awaits, as before.
rt::Task<py::object> none_task() { co_return py::none(); }

rt::Task<py::object> emit_through_bus(py::object bus, py::object ev) {
  py::object emitting = bus.attr("emit")(std::move(ev));
  co_await rt::await_py(std::move(emitting));
  co_return py::none();
}

rt::Task<py::object> emit_direct(const Run* r, py::object ev) {
  if (r->bus.is_none()) return none_task();
  if (sorvex::shared::is_event_bus(r->bus)) return sorvex::shared::emit_event(r->bus, std::move(ev));
  return emit_through_bus(r->bus, std::move(ev));
}

rt::Task<py::object> emit_through_method(py::object self, py::object ev) {
  py::object emitting = self.attr("_emit")(std::move(ev));
  co_await rt::await_py(std::move(emitting));
  co_return py::none();
}

rt::Task<py::object> emit(const Run* r, py::object ev) {
  if (r->exact) return emit_direct(r, std::move(ev));
  return emit_through_method(r->self, std::move(ev));
}

// Emits an event of class `cls`, built by `make` only when it can reach anyone. The library's own bus, called
// directly, is served here and now: no record when the class has no handler, plain handlers called at once,
// and the Task handed back (empty when nothing is left to await) finishes after a handler's coroutine.
// Anything else (another bus, a subclass's _emit) gets the record through emit.
template <class Make>
rt::Task<py::object> announce(const Run* r, py::handle cls, Make make) {
  if (r->exact && sorvex::shared::is_event_bus(r->bus)) {
    py::object entry = sorvex::shared::handlers_of(r->bus, cls);
    if (!entry) return rt::Task<py::object>();
    return sorvex::shared::deliver(std::move(entry), make());
  }
  return emit(r, make());
}

rt::Task<py::object> announce_started(const Run* r, py::handle node) {
  return announce(r, SORVEX_EVENT("NodeStarted"), [&] { return node_started(node, r->run_id); });
}

rt::Task<py::object> announce_completed(const Run* r, py::handle node, Clock::time_point t_node) {
  return announce(r, SORVEX_EVENT("NodeCompleted"), [&] { return node_completed(node, r->run_id, ms_since(t_node)); });
}

// The stored state of the thread is read only on an explicit resume (state None): a new state passed
// in always runs, so a later question on a thread never answers the stored one again.
bool reads_checkpoint(const Run* r, const py::object& state, const py::object& thread_id) {
  return !r->checkpointer.is_none() && !thread_id.is_none() && state.is_none();
}

bool writes_checkpoint(const Run* r, const py::object& thread_id) {
  return !r->checkpointer.is_none() && !thread_id.is_none();
}

// The map of thread id to state of an exact InMemoryCheckpointer, read and written in place; else null.
py::object memory_store_map(py::handle store) {
  if (!graph::is_exactly(store, graph::known_types().memory_checkpointer)) return py::object();
  return SORVEX_ATTR(store, "_store");
}

rt::Task<py::object> load_checkpoint_direct(const Run* r, py::object state, py::object thread_id) {
  if (!reads_checkpoint(r, state, thread_id)) co_return state;
  rt::Held<> prior;
  if (rt::Held<> map = memory_store_map(r->checkpointer)) {
    prior = rt::lookup(map, thread_id);  // whatever mapping `_store` holds, read in place
    if (!prior) prior = py::none();
  } else {
    prior = co_await rt::await_py(contracts::call_positional<contracts::checkpointer::aget>(r->checkpointer, thread_id));
  }
  co_return prior.is_none() ? state : prior;
}

rt::Task<py::object> load_through_method(py::object self, py::object state, py::object thread_id) {
  py::object loading = self.attr("_load_checkpoint")(state, thread_id);
  co_return co_await rt::await_py(std::move(loading));
}

rt::Task<py::object> load_checkpoint(const Run* r, py::object state, py::object thread_id) {
  if (r->exact) return load_checkpoint_direct(r, std::move(state), std::move(thread_id));
  return load_through_method(r->self, std::move(state), std::move(thread_id));
}

// The ordinary exception that ended a save, else null; anything else propagates.
py::object ordinary_failure(const py::error_already_set& e) {
  if (!rt::is_ordinary(e.value())) throw e;
  return py::reinterpret_borrow<py::object>(e.value());
}

// Saves the state into an exact InMemoryCheckpointer's map, in place, and returns true; `failure` is set to
// the ordinary exception the map raised. False, having done nothing, for any other store.
bool save_in_place(const Run* r, const py::object& state, const py::object& thread_id, py::object& failure) {
  py::object map;
  try {
    map = memory_store_map(r->checkpointer);
    if (!map) return false;
    if (PyObject_SetItem(map.ptr(), thread_id.ptr(), state.ptr()) < 0) throw py::error_already_set();
  } catch (py::error_already_set& e) {
    failure = ordinary_failure(e);
  }
  return true;
}

// The warning of a failed save, to whoever hears it (an empty Task when nothing is left to await).
rt::Task<py::object> report_failed_save(const Run* r, const py::object& thread_id, const py::object& failure) {
  if (!failure || !r->events) return rt::Task<py::object>();
  return announce(r, SORVEX_EVENT("CheckpointSaveFailedWarning"),
                  [&] { return checkpoint_failed(thread_id, failure); });
}

rt::Task<void> save_checkpoint_direct(const Run* r, py::object state, py::object thread_id) {
  if (!writes_checkpoint(r, thread_id)) co_return;
  rt::Held<> failure;
  if (!save_in_place(r, state, thread_id, failure)) {
    try {
      co_await rt::await_py(
          contracts::call_positional<contracts::checkpointer::aput>(r->checkpointer, thread_id, state));
    } catch (py::error_already_set& e) {
      failure = ordinary_failure(e);
    }
  }
  rt::Task<py::object> report = report_failed_save(r, thread_id, failure);
  if (report.get()) co_await std::move(report);
}

rt::Task<void> save_through_method(py::object self, py::object state, py::object thread_id) {
  py::object saving = self.attr("_save_checkpoint")(state, thread_id);
  co_await rt::await_py(std::move(saving));
}

rt::Task<void> save_checkpoint(const Run* r, py::object state, py::object thread_id) {
  if (r->exact) return save_checkpoint_direct(r, std::move(state), std::move(thread_id));
  return save_through_method(r->self, std::move(state), std::move(thread_id));
}

rt::Task<py::object> resolve(py::object edge, py::object state) {
  if (graph::is_exactly(edge, graph::known_types().conditional_edge)) {
    co_return co_await graph::resolve_edge(std::move(edge), std::move(state));
  }
  py::object resolving = edge.attr("resolve")(state);
  co_return co_await rt::await_py(std::move(resolving));
}

// The plain successor of `current`, or None when it has none or it is END.
py::object plain_next(const Run* r, const py::object& current) {
  py::object nxt = dict_get(r->normal, current);
  if (!nxt || equals(nxt, end_name())) return py::none();
  return nxt;
}

// The node after `current`, or None when the run ends there.
rt::Task<py::object> next_direct(const Run* r, py::object current, py::object state) {
  if (rt::Held<> edge = dict_get(r->conditional, current)) {
    rt::Held<> selected = co_await resolve(std::move(edge), std::move(state));
    if (r->events) {
      rt::Task<py::object> pending = announce(r, SORVEX_EVENT("ConditionalRouteSelected"),
                                              [&] { return route_selected(current, selected, r->run_id); });
      if (pending.get()) co_await std::move(pending);
    }
    co_return equals(selected, end_name()) ? py::object(py::none()) : py::object(selected);
  }
  co_return plain_next(r, current);
}

rt::Task<py::object> next_through_method(py::object self, py::object current, py::object state, py::object run_id) {
  py::object finding = self.attr("_next")(current, state, run_id);
  co_return co_await rt::await_py(std::move(finding));
}

rt::Task<py::object> next(const Run* r, py::object current, py::object state) {
  if (r->exact) return next_direct(r, std::move(current), std::move(state));
  return next_through_method(r->self, std::move(current), std::move(state), r->run_id);
}

// True when the successor of `current` is its plain one, found without awaiting anything.
bool plain_successor(const Run* r, const py::object& current) {
  return r->exact && !dict_get(r->conditional, current);
}

// The first node: the plain successor of START, else what START's conditional edge resolves to (no event).
rt::Task<py::object> entry(const Run* r, py::object state) {
  if (rt::Held<> first = dict_get(r->normal, start_name())) co_return first;
  if (rt::Held<> edge = dict_get(r->conditional, start_name())) co_return co_await resolve(edge, state);
  co_return py::none();
}

bool at_end(const py::object& current) { return current.is_none() || equals(current, end_name()); }

void check_limit(const Run* r, Py_ssize_t steps, const char* tail) {
  int reached = r->limit_known ? static_cast<long long>(steps) >= r->limit
                               : PyObject_RichCompareBool(py::int_(steps).ptr(), r->max_steps.ptr(), Py_GE);
  if (reached < 0) throw py::error_already_set();
  if (reached == 0) return;
  std::string message = "Graph exceeded max_steps=" + py::str(r->max_steps).cast<std::string>() + tail;
  rt::throw_exception(rt::error_class("GraphRecursionError")(message));
}

py::object node_named(const Run* r, const py::object& current) {
  py::object node = dict_get(r->nodes, current);
  if (!node) rt::throw_exception(py::reinterpret_borrow<py::object>(PyExc_KeyError)(current));
  return node;
}

// One node of the loop: events around the node's run; returns the state the node produced.
rt::Task<py::object> run_step(const Run* r, py::object current, py::object state) {
  rt::Held<> node = node_named(r, current);
  if (r->events) {
    rt::Task<py::object> started = announce_started(r, current);
    if (started.get()) co_await std::move(started);
  }
  Clock::time_point t_node = r->events ? Clock::now() : Clock::time_point();
  state = co_await rt::await_py(graph::run_node(node, state));
  if (r->events) {
    rt::Task<py::object> completed = announce_completed(r, current, t_node);
    if (completed.get()) co_await std::move(completed);
  }
  co_return state;
}

// Ok(state), built as the record's own constructor builds it. A plain function: initializer lists inside
// coroutine bodies trip GCC 12.
py::object ok_of(py::handle state) {
  return rt::fast_record(SORVEX_CACHED_ATTR("sorvex.shared.result", "Ok"), {{SORVEX_STR("value"), state}});
}

// A run that someone observes (events), that resumes a stored state, or of a subclass, which dispatches its
// steps through the instance. Kept apart from ainvoke's plain loop below, so that the code a plain run goes
// through stays small and stays in the instruction cache.
rt::Task<py::object> ainvoke_observed(const Run* run, py::object state, py::object thread_id) {
  const Run& r = *run;
  Clock::time_point t0 = r.events ? Clock::now() : Clock::time_point();
  // The direct steps that have nothing to do are skipped here, so they cost no coroutine frame.
  if (!r.exact || reads_checkpoint(&r, state, thread_id)) {
    state = co_await load_checkpoint(&r, std::move(state), thread_id);
  }
  rt::Held<> current = dict_get(r.normal, start_name());
  if (!current) current = co_await entry(&r, state);
  Py_ssize_t steps = 0;
  rt::Held<> error;
  try {
    bool ended = at_end(current);
    while (!ended) {
      check_limit(&r, steps, ". Increase max_steps or fix a runaway cycle.");
      // run_step, written out: it costs no coroutine frame of its own per node.
      rt::Held<> node = node_named(&r, current);
      if (r.events) {
        rt::Task<py::object> started = announce_started(&r, current);
        if (started.get()) co_await std::move(started);
      }
      Clock::time_point t_node = r.events ? Clock::now() : Clock::time_point();
      state = co_await rt::await_py(graph::run_node(node, state));
      if (r.events) {
        rt::Task<py::object> completed = announce_completed(&r, current, t_node);
        if (completed.get()) co_await std::move(completed);
      }
      ++steps;
      if (plain_successor(&r, current)) {
        current = plain_next(&r, current);  // None at END
        ended = current.is_none();
      } else {
        current = co_await next(&r, std::move(current), state);
        ended = at_end(current);
      }
    }
  } catch (py::error_already_set& e) {
    if (!rt::is_ordinary(e.value())) throw;
    error = py::reinterpret_borrow<py::object>(e.value());
  }
  if (error) co_return rt::make_err(error);
  if (r.events) {
    rt::Task<py::object> completed =
        announce(&r, SORVEX_EVENT("GraphCompleted"), [&] { return graph_completed(r.run_id, steps, ms_since(t0)); });
    if (completed.get()) co_await std::move(completed);
  }
  if (!r.exact || writes_checkpoint(&r, thread_id)) {
    // An exact graph saving into an InMemoryCheckpointer does it here, without the save's coroutine frame.
    rt::Held<> failure;
    if (r.exact && save_in_place(&r, state, thread_id, failure)) {
      rt::Task<py::object> report = report_failed_save(&r, thread_id, failure);
      if (report.get()) co_await std::move(report);
    } else {
      co_await save_checkpoint(&r, state, std::move(thread_id));
    }
  }
  co_return ok_of(state);
}

// Saves the state of a plain run into an InMemoryCheckpointer's map in place; false for another store. No
// one hears of a failed save in a plain run (it has no events), so the failure is dropped.
bool saved_in_place(const Run* r, const py::object& state, const py::object& thread_id) {
  py::object failure;
  return save_in_place(r, state, thread_id, failure);
}

rt::Task<py::object> ainvoke(py::object self, py::object state, py::object thread_id) {
  rt::Held<Run> r(open_run(std::move(self)));
  if (!r.exact || r.events || reads_checkpoint(&r, state, thread_id)) {
    co_return co_await ainvoke_observed(&r, std::move(state), std::move(thread_id));
  }
  // The plain run: an exact graph, no events, nothing to load.
  rt::Held<> current = dict_get(r.normal, start_name());
  if (!current) current = co_await entry(&r, state);
  Py_ssize_t steps = 0;
  rt::Held<> error;
  try {
    bool ended = at_end(current);
    while (!ended) {
      check_limit(&r, steps, ". Increase max_steps or fix a runaway cycle.");
      rt::Held<> node = node_named(&r, current);
      state = co_await rt::await_py(graph::run_node(node, state));
      ++steps;
      if (plain_successor(&r, current)) {
        current = plain_next(&r, current);  // None at END
        ended = current.is_none();
      } else {
        current = co_await next(&r, std::move(current), state);
        ended = at_end(current);
      }
    }
  } catch (py::error_already_set& e) {
    if (!rt::is_ordinary(e.value())) throw;
    error = py::reinterpret_borrow<py::object>(e.value());
  }
  if (error) co_return rt::make_err(error);
  if (writes_checkpoint(&r, thread_id) && !saved_in_place(&r, state, thread_id)) {
    co_await save_checkpoint(&r, state, std::move(thread_id));
  }
  co_return ok_of(state);
}

// A deep copy for the consumer. A live token stream cannot be copied (async generators refuse), and the
// consumer needs the very stream to iterate it, so the copy shares the state's stream_gen.
py::object copy_for_consumer(const py::object& state) {
  py::dict memo;
  PyObject* stream = PyObject_GetAttr(state.ptr(), SORVEX_STR("stream_gen").ptr());
  if (stream == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  } else {
    py::object s = py::reinterpret_steal<py::object>(stream);
    if (!s.is_none()) {
      PyObject* id = PyLong_FromVoidPtr(s.ptr());  // the key deepcopy looks objects up by: id(s)
      if (id == nullptr) throw py::error_already_set();
      memo[py::reinterpret_steal<py::object>(id)] = s;
    }
  }
  return SORVEX_CACHED_ATTR("copy", "deepcopy")(state, memo);
}

rt::AsyncGen astream(py::object self, py::object state, py::object thread_id) {
  rt::Held<Run> r(open_run(std::move(self)));
  state = co_await load_checkpoint(&r, std::move(state), thread_id);
  rt::Held<> current = co_await entry(&r, state);
  Py_ssize_t steps = 0;
  while (!at_end(current)) {
    check_limit(&r, steps, ".");
    state = co_await run_step(&r, current, state);
    ++steps;
    co_yield copy_for_consumer(state);
    current = co_await next(&r, std::move(current), state);
  }
  co_await save_checkpoint(&r, state, std::move(thread_id));
}

py::object coroutine(rt::Task<void> task, const char* qualname) {
  // The internal steps hand back None, as their Python forms do.
  auto wrap = [](rt::Task<void> t) -> rt::Task<py::object> {
    co_await std::move(t);
    co_return py::none();
  };
  return rt::to_coroutine(wrap(std::move(task)), qualname);
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(application_graph_compiled, m) {
  py::module_ typing = py::module_::import("typing");
  py::object S = rt::type_var(m, "S");
  py::dict ns;
  ns["__init__"] = rt::method(
      "__init__",
      [](py::object self, py::object nodes, py::object edges, py::object conditional_edges, py::object checkpointer,
         py::object max_steps, py::object event_bus) {
        py::dict normal, conditional;
        for (py::handle e : edges) normal[e.attr("src")] = e.attr("dst");
        for (py::handle e : conditional_edges) conditional[e.attr("src")] = e;
        self.attr("_nodes") = nodes;
        self.attr("_event_bus") = event_bus;
        self.attr("_checkpointer") = checkpointer;
        self.attr("_max_steps") = max_steps;
        self.attr("_normal") = normal;
        self.attr("_conditional") = conditional;
      },
      py::arg("nodes"), py::arg("edges"), py::arg("conditional_edges"), py::arg("checkpointer"), py::arg("max_steps"),
      py::arg("event_bus"));
  ns["ainvoke"] = rt::method(
      "ainvoke",
      [](py::object self, py::object state, py::object thread_id) {
        return rt::to_coroutine(ainvoke(std::move(self), std::move(state), std::move(thread_id)),
                                "CompiledGraph.ainvoke");
      },
      py::arg("state"), py::kw_only(), py::arg("thread_id") = py::none());
  ns["astream"] = rt::method(
      "astream",
      [](py::object self, py::object state, py::object thread_id) {
        return rt::to_async_iterator(astream(std::move(self), std::move(state), std::move(thread_id)),
                                     "CompiledGraph.astream");
      },
      py::arg("state"), py::kw_only(), py::arg("thread_id") = py::none());

  // The internal steps, for subclasses that override or call them. Each runs its own work here and
  // dispatches what it calls (such as _emit) through the instance, as Python methods would.
  ns["_next"] = rt::method(
      "_next",
      [](py::object self, py::object current, py::object state, py::object run_id) {
        auto task = [](py::object s, py::object c, py::object st, py::object id) -> rt::Task<py::object> {
          rt::Held<Run> r(open_run(std::move(s)));
          r.run_id = std::move(id);
          co_return co_await next_direct(&r, std::move(c), std::move(st));
        };
        return rt::to_coroutine(task(self, current, state, run_id), "CompiledGraph._next");
      },
      py::arg("current"), py::arg("state"), py::arg("run_id"));
  ns["_emit"] = rt::method(
      "_emit",
      [](py::object self, py::object ev) {
        auto task = [](py::object s, py::object e) -> rt::Task<py::object> {
          rt::Held<Run> r(open_run(std::move(s)));
          co_return co_await emit_direct(&r, std::move(e));
        };
        return rt::to_coroutine(task(self, ev), "CompiledGraph._emit");
      },
      py::arg("event"));
  ns["_load_checkpoint"] = rt::method(
      "_load_checkpoint",
      [](py::object self, py::object state, py::object thread_id) {
        auto task = [](py::object s, py::object st, py::object t) -> rt::Task<py::object> {
          rt::Held<Run> r(open_run(std::move(s)));
          co_return co_await load_checkpoint_direct(&r, std::move(st), std::move(t));
        };
        return rt::to_coroutine(task(self, state, thread_id), "CompiledGraph._load_checkpoint");
      },
      py::arg("state"), py::arg("thread_id"));
  ns["_save_checkpoint"] = rt::method(
      "_save_checkpoint",
      [](py::object self, py::object state, py::object thread_id) {
        auto task = [](py::object s, py::object st, py::object t) -> rt::Task<void> {
          rt::Held<Run> r(open_run(std::move(s)));
          co_await save_checkpoint_direct(&r, std::move(st), std::move(t));
        };
        return coroutine(task(self, state, thread_id), "CompiledGraph._save_checkpoint");
      },
      py::arg("state"), py::arg("thread_id"));

  ns["ainvoke"].attr("__doc__") = "Run the graph once; returns Ok(final state) or Err(the error that ended the run).";
  ns["astream"].attr("__doc__") = "Run the graph; an async iterator of a deep copy of the state after every node.";
  py::object cls =
      rt::define_class(m, "CompiledGraph", kCompiledDoc, ns, py::make_tuple(typing.attr("Generic")[S]));
  graph::known_types().compiled_graph = cls.inc_ref().ptr();
}
