// sorvex.application.graph.builder: GraphBuilder collects nodes and edges and compiles them after
// checking the structure.
#include <vector>

#include "runtime/errors.hpp"
#include "runtime/lookup.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"

namespace rt = sorvex::rt;

namespace {
namespace SORVEX_UNIT {

// Records nodes in a dict and edges in two lists on the Python object, then checks the whole
// structure at once when compile() is called. Adding an edge checks no names, so edges may be
// added before the nodes they mention. compile() runs _validate, which in turn asks
// _reachable_nodes for a walk from the start vertex, and only then hands copies of the containers
// to CompiledGraph. The presets are short scripts over the same adding methods, so their graphs
// pass through the same checks when compiled.
constexpr const char* kBuilderDoc =
    "Assembles a state graph from nodes and edges.\n"
    "SRP: graph construction + compile-time validation. Does NOT execute.\n"
    "Pattern: Builder. Call .compile() to get a runnable CompiledGraph.";

// The terminals are ordinary strings compared by value, so a caller's own "__start__" names the
// same vertex as START. They are never stored in `_nodes` by add_node, which is why the checks
// below must allow for them separately.
const char* const kStart = "__start__";
const char* const kEnd = "__end__";

[[noreturn]] void config_error(const std::string& message) {
  rt::throw_exception(rt::error_class("GraphConfigError")(message));
}

std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }

// `obj` may be any Python object: a value of another type normally just compares unequal. The
// comparison can run a custom __eq__, and an error raised there (-1) is passed on, not read as
// "different".
bool is_name(py::handle obj, const char* name) {
  int r = PyObject_RichCompareBool(obj.ptr(), py::str(name).ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// Only the container is new; the nodes and edge objects inside are shared with the builder.
py::object shallow_copy(py::handle container) { return container.attr("copy")(); }

// Vertex name -> successor names over every recorded edge (plain edges and every mapping value).
py::set reachable_nodes(py::object self) {
  py::dict adjacency;
  // Node names from a snapshot of `_nodes`: storing a name in `adjacency` runs its __hash__/__eq__, which
  // may change `_nodes` under a live walk of it.
  for (py::handle name : rt::snapshot(self.attr("_nodes"))) adjacency[name] = py::set();
  // Both terminals get an entry even when no edge touches them.
  adjacency[kStart] = py::set();
  adjacency[kEnd] = py::set();
  // Returns the set held in `adjacency`, not a copy, so add() on the result updates the graph. A
  // source that is not a declared node gets its entry here, which lets this walk run on its own,
  // without _validate before it.
  auto successors = [&adjacency](py::handle src) -> py::set {
    if (!adjacency.contains(src)) adjacency[src] = py::set();
    return adjacency[src];
  };
  for (py::handle e : self.attr("_edges")) successors(e.attr("src")).add(e.attr("dst"));
  for (py::handle ce : self.attr("_conditional_edges")) {
    py::set out = successors(ce.attr("src"));
    py::object mapping = ce.attr("mapping");
    // The router is not run, so a target counts as reachable even if the router would never return
    // its key.
    for (py::handle key : mapping) out.add(mapping[key]);
  }
  py::set visited;
  // A depth-first walk with its own stack, so a long chain of nodes does not deepen the C++ call
  // stack.
  std::vector<py::object> stack{py::str(kStart)};
  while (!stack.empty()) {
    py::object name = std::move(stack.back());
    stack.pop_back();
    // This ends the walk on cycles and skips names pushed twice. In the corrective preset,
    // retrieve leads to grade, grade to rewrite, and rewrite pushes retrieve again; that second
    // retrieve is dropped here.
    if (visited.contains(name)) continue;
    visited.add(name);
    if (adjacency.contains(name)) {
      for (py::handle s : py::set(adjacency[name])) stack.push_back(py::reinterpret_borrow<py::object>(s));
    }
  }
  // The terminals are removed because callers compare the result with node names. Discarding a
  // name that is absent is no error, which matters for END: a graph that only loops never reaches
  // it.
  if (PySet_Discard(visited.ptr(), py::str(kStart).ptr()) < 0 || PySet_Discard(visited.ptr(), py::str(kEnd).ptr()) < 0) {
    throw py::error_already_set();
  }
  return visited;
}

// The structural checks, in order; the first failure raises GraphConfigError.
void validate(py::object self, py::object max_steps) {
  // Compared as Python objects, so any value that can be ordered against 1 is accepted: 1 passes,
  // 0 fails, and a string raises Python's own TypeError.
  int too_small = PyObject_RichCompareBool(max_steps.ptr(), py::int_(1).ptr(), Py_LT);
  if (too_small < 0) throw py::error_already_set();
  if (too_small == 1) config_error("max_steps must be >= 1.");

  // A new set built from the dict's keys, used for the membership tests below.
  py::set declared(self.attr("_nodes"));
  auto node_or_terminal = [&declared](py::handle name) {
    return declared.contains(name) || is_name(name, kStart) || is_name(name, kEnd);
  };
  py::object edges = self.attr("_edges");
  py::object conditional_edges = self.attr("_conditional_edges");
  // Names are checked before reachability, so a misspelt target is reported as an unknown node and
  // not as some other node being unreachable.
  for (py::handle e : edges) {
    for (const char* end : {"src", "dst"}) {
      py::object name = e.attr(end);
      if (!node_or_terminal(name)) config_error("Edge references unknown node '" + text(name) + "'.");
    }
  }
  for (py::handle ce : conditional_edges) {
    py::object src = ce.attr("src");
    if (!node_or_terminal(src)) config_error("Conditional edge src '" + text(src) + "' is not a declared node.");
    py::object mapping = ce.attr("mapping");
    for (py::handle key : mapping) {
      py::object target = mapping[key];
      // Stricter than the test on the source: a mapping may lead to a declared node or to END, but
      // not back to START.
      if (!declared.contains(target) && !is_name(target, kEnd)) {
        config_error("Conditional edge mapping points to unknown node '" + text(target) + "'.");
      }
    }
  }
  // Either kind of edge leaving START counts as an entry, so a graph may begin with a conditional
  // edge alone.
  bool has_entry = false;
  for (py::handle e : edges) {
    if (is_name(e.attr("src"), kStart)) {
      has_entry = true;
      break;
    }
  }
  if (!has_entry) {
    for (py::handle ce : conditional_edges) {
      if (is_name(ce.attr("src"), kStart)) {
        has_entry = true;
        break;
      }
    }
  }
  // A builder with no nodes is let through: it has nothing to enter, and the reachability check
  // below then finds nothing to report.
  if (!has_entry && py::len(declared) > 0) {
    config_error("Graph has no entry point. Call set_entry_point() or add_edge(START, ...).");
  }
  // Called through the Python object, so a subclass that overrides _reachable_nodes changes this
  // check as well.
  py::set reachable = self.attr("_reachable_nodes")();
  py::list unreachable;
  for (py::handle name : self.attr("_nodes")) {
    if (!reachable.contains(name)) unreachable.append(name);
  }
  if (py::len(unreachable) > 0) {
    // Sorted so the message does not depend on the order of adding: unreachable nodes added as "b"
    // then "a" are listed as ['a', 'b'].
    unreachable.attr("sort")();
    config_error("Unreachable nodes detected: " + py::repr(unreachable).cast<std::string>());
  }
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(application_graph_builder, m) {
  py::module_ typing = py::module_::import("typing");
  py::object S = rt::type_var(m, "S");
  m.attr("START") = kStart;
  m.attr("END") = kEnd;

  py::dict ns;
  ns["__init__"] = rt::method("__init__", [](py::object self) {
    self.attr("_nodes") = py::dict();
    self.attr("_edges") = py::list();
    self.attr("_conditional_edges") = py::list();
  });
  ns["add_node"] = rt::method(
      "add_node",
      [](py::object self, py::object name, py::object node) {
        // Refused at once, unlike the edge checks that wait for compile(), since a node stored
        // under a terminal's name could not be told apart from the terminal.
        if (is_name(name, kStart) || is_name(name, kEnd)) {
          config_error("'" + text(name) + "' is reserved and cannot be used as a node name.");
        }
        // Adding a name a second time replaces the earlier node; edges refer to names, so they
        // then lead to the new one.
        self.attr("_nodes")[name] = node;
        return self;
      },
      py::arg("name"), py::arg("node"));
  ns["add_edge"] = rt::method(
      "add_edge",
      [](py::object self, py::object src, py::object dst) {
        py::object edge = SORVEX_CACHED_ATTR("sorvex.application.graph.edges", "Edge")(py::arg("src") = src,
                                                                                         py::arg("dst") = dst);
        // Edges are appended without looking for duplicates, and their order of adding is kept.
        self.attr("_edges").attr("append")(edge);
        return self;
      },
      py::arg("src"), py::arg("dst"));
  ns["add_conditional_edges"] = rt::method(
      "add_conditional_edges",
      [](py::object self, py::object src, py::object router, py::object mapping) {
        py::object edge = SORVEX_CACHED_ATTR("sorvex.application.graph.edges", "ConditionalEdge")(
            py::arg("src") = src, py::arg("router") = router, py::arg("mapping") = mapping);
        self.attr("_conditional_edges").attr("append")(edge);
        return self;
      },
      py::arg("src"), py::arg("router"), py::arg("mapping"));
  // Adds an edge and does not replace an earlier one: calling it for "a" and then "b" leaves two
  // edges out of START.
  ns["set_entry_point"] = rt::method(
      "set_entry_point", [](py::object self, py::object name) { return self.attr("add_edge")(kStart, name); },
      py::arg("name"));
  ns["set_finish_point"] = rt::method(
      "set_finish_point", [](py::object self, py::object name) { return self.attr("add_edge")(name, kEnd); },
      py::arg("name"));
  ns["compile"] = rt::method(
      "compile",
      [](py::object self, py::object checkpointer, py::object max_steps, py::object event_bus) {
        // Looked up on every call, so the compiled-graph module may load after this one.
        py::object compiled = py::module_::import("sorvex.application.graph.compiled").attr("CompiledGraph");
        // Validation comes before the copies, so an invalid graph raises and no CompiledGraph is
        // made. The builder itself is left as it was and can be corrected and compiled again.
        self.attr("_validate")(max_steps);
        // New containers (py::dict(obj) and py::list(obj) would share a dict or list): nodes and edges
        // added to the builder later must not reach a graph compiled now.
        return compiled(py::arg("nodes") = shallow_copy(self.attr("_nodes")),
                        py::arg("edges") = shallow_copy(self.attr("_edges")),
                        py::arg("conditional_edges") = shallow_copy(self.attr("_conditional_edges")),
                        py::arg("checkpointer") = checkpointer, py::arg("max_steps") = max_steps,
                        py::arg("event_bus") = event_bus);
      },
      py::arg("checkpointer") = py::none(), py::arg("max_steps") = 50, py::arg("event_bus") = py::none());
  ns["_validate"] = rt::method("_validate", &validate, py::arg("max_steps"));
  ns["_reachable_nodes"] = rt::method("_reachable_nodes", &reachable_nodes);

  // Ready-made shapes; every step goes through the builder's own adding operations.
  ns["linear_rag_preset"] = rt::method(
      "linear_rag_preset",
      [](py::object self, py::object retriever, py::object reranker, py::object llm) {
        // Each step continues on whatever the previous call returned, and that is also what the
        // preset returns. The result is still an uncompiled builder, so more nodes and edges can
        // follow.
        py::object b = self.attr("add_node")("retrieve", retriever);
        b = b.attr("add_node")("rerank", reranker);
        b = b.attr("add_node")("generate", llm);
        b = b.attr("add_edge")(kStart, "retrieve");
        b = b.attr("add_edge")("retrieve", "rerank");
        b = b.attr("add_edge")("rerank", "generate");
        return b.attr("add_edge")("generate", kEnd);
      },
      py::arg("retriever"), py::arg("reranker"), py::arg("llm"));
  ns["corrective_rag_preset"] = rt::method(
      "corrective_rag_preset",
      [](py::object self, py::object retriever, py::object grader, py::object rewriter, py::object generator,
         py::object router) {
        py::object b = self.attr("add_node")("retrieve", retriever);
        b = b.attr("add_node")("grade", grader);
        b = b.attr("add_node")("rewrite", rewriter);
        b = b.attr("add_node")("generate", generator);
        b = b.attr("add_edge")(kStart, "retrieve");
        b = b.attr("add_edge")("retrieve", "grade");
        // The keys are the values the router has to return, here the same words as the node names.
        py::dict mapping;
        mapping["rewrite"] = "rewrite";
        mapping["generate"] = "generate";
        b = b.attr("add_conditional_edges")("grade", router, mapping);
        // Closes the loop retrieve, grade, rewrite, retrieve. The way out is the router returning
        // "generate".
        b = b.attr("add_edge")("rewrite", "retrieve");
        return b.attr("add_edge")("generate", kEnd);
      },
      py::arg("retriever"), py::arg("grader"), py::arg("rewriter"), py::arg("generator"), py::arg("router"));
  ns["agentic_rag_preset"] = rt::method(
      "agentic_rag_preset",
      [](py::object self, py::object tools, py::object agent, py::object tool_router) {
        py::dict mapping;
        // `tools` is walked twice, here and when the nodes are added, so it must be a list or
        // another collection that can be iterated again, not a generator.
        for (py::handle tool : tools) {
          // The class name serves as both node name and router key, so each tool needs a class
          // name of its own. Tools of classes Search and Calc give the mapping {"Search":
          // "Search", "Calc": "Calc", "end": END}.
          py::object name = py::type::of(tool).attr("__name__");
          mapping[name] = name;
        }
        // Set after the tools so that "end" always leads to END. With no tools it is the only key,
        // and the graph is just the agent.
        mapping["end"] = kEnd;
        py::object b = self.attr("add_node")("agent", agent);
        for (py::handle tool : tools) {
          py::object name = py::type::of(tool).attr("__name__");
          b = b.attr("add_node")(name, tool);
          // Control returns to the agent after each tool, and the agent's router then chooses
          // again.
          b = b.attr("add_edge")(name, "agent");
        }
        b = b.attr("add_edge")(kStart, "agent");
        return b.attr("add_conditional_edges")("agent", tool_router, mapping);
      },
      py::arg("tools"), py::arg("agent"), py::arg("tool_router"));
  ns["add_node"].attr("__doc__") = "Store node under name (START and END are refused); returns the builder.";
  ns["add_edge"].attr("__doc__") = "Add a plain edge from src to dst; returns the builder.";
  ns["add_conditional_edges"].attr("__doc__") =
      "Add an edge from src whose target is mapping[router(state)]; returns the builder.";
  ns["set_entry_point"].attr("__doc__") = "Add the edge START -> name; returns the builder.";
  ns["set_finish_point"].attr("__doc__") = "Add the edge name -> END; returns the builder.";
  ns["compile"].attr("__doc__") =
      "Validate the graph and return a runnable CompiledGraph (GraphConfigError when invalid).";
  // The Generic[S] base lets the class be subscripted with a state type, as in
  // GraphBuilder[RAGState].
  py::object cls = rt::define_class(m, "GraphBuilder", kBuilderDoc, ns, py::make_tuple(typing.attr("Generic")[S]));
  cls.attr("linear_rag_preset").attr("__doc__") = "Shortcut: retrieve \u2192 rerank \u2192 generate.";
  cls.attr("corrective_rag_preset").attr("__doc__") =
      "Corrective-RAG: retrieve \u2192 grade \u2192 (rewrite loop | generate).";
  cls.attr("agentic_rag_preset").attr("__doc__") = "Agent-loop: agent \u2192 (tool_call loop | end).";
}
