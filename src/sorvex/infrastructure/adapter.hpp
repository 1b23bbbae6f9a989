// The adapter kit: an adapter class is built from its line in src/sorvex/adapters.def and its contract's
// operation table (src/sorvex/domain/interfaces/operations.hpp), so an adapter file holds only what is its
// own: the constructor, how an operation starts its request and how the answer becomes the value.
//
//   namespace embedder = sorvex::contracts::embedder;
//
//   void init(py::object self, py::object model, py::object api_key, py::kwargs) {
//     py::module_ openai = kit::client_library(kit::adapters::OpenAIEmbedder);  // "Install 'openai' to use ..."
//     ...
//   }
//   py::object start_query(py::object self, py::object text) { return <the client call's awaitable>; }
//   py::object first_vector(const py::object& response) { return <the value out of the response>; }
//
//   SORVEX_MODULE(infrastructure_embedders_openai_embedder, m) {
//     kit::Adapter(m, kit::adapters::OpenAIEmbedder, kDoc)
//         .constant("DEFAULT_MODEL", py::str("text-embedding-3-small"))
//         .init(init, py::arg("model") = py::str(""), py::arg("api_key") = py::str(""))
//         .value<embedder::embed_query>(start_query, first_vector)
//         .value<embedder::embed_documents>(start_documents, vectors)
//         .define();
//   }
//
// What the kit supplies:
// - the class: its base is the contract's class (or .base(other)), its qualnames "Class.op", its module the
//   table's, every contract operation with the contract's parameters, defaults and doc text;
// - value<Op>(start, finish): `start(self, <params>[, kwargs])` returns an awaitable; the operation awaits it
//   and returns Ok(finish(result)); an ordinary failure while starting, awaiting or finishing becomes
//   Err(<the contract's error family>(str(failure))); cancellation and interrupts pass unchanged;
// - task<Op>(body): `body(self, <params>[, kwargs])` returns an rt::Task that makes the whole result itself;
// - stream<Op>(open, piece): `open(self, <params>[, kwargs])` returns an rt::AsyncGen of raw items, called at
//   the first pull (nothing is sent before); each item becomes piece(item) (a null object skips it); a
//   failure to open or while pulling is raised as the family (chained to it); what the consumer throws in
//   (aclose, athrow, cancellation) is passed on into the source;
// - generator<Op>(body): `body(self, <params>[, kwargs])` returns the rt::AsyncGen that is the stream
//   itself, its failures raised as they are (for adapters whose errors are already the family's);
// - sync<Op>(fn): a synchronous operation, `fn(self, <params>)` returning its value;
// - doc(name, text): an operation's own doc text, where the adapter says more than the contract;
// - define(): makes the class and registers it under its table key (flag `late`: its package does);
// - client_library(entry): imports the entry's client module or raises the install message;
// - loop_client(key, make): the client for the running event loop, made on first use there, kept by that
//   loop and closed inside it when it closes; loop_client_async(key, make, closer) for a client made by
//   awaiting, shared by concurrent first callers;
// - refuse_pickling(): pickles and deep copies of an adapter holding a credential are refused;
// - load_package(m): a package's whole body: loads its modules in table order, exports their classes,
//   sets __all__, then registers the `late` keys.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/async_gen.hpp"
#include "runtime/coroutine.hpp"
#include "runtime/errors.hpp"
#include "runtime/modules.hpp"
#include "runtime/records.hpp"
#include "sorvex/domain/interfaces/contract.hpp"
#include "sorvex/domain/interfaces/operations.hpp"

namespace sorvex::kit {

namespace rt = sorvex::rt;

enum : unsigned {
  exported = 1,    // the package exports the class and lists it in __all__
  late = 2,        // the package registers the key after loading all its modules
  on_request = 4,  // the package does not load the module; an explicit import does
};

// One line of adapters.def.
struct Entry {
  const char* package;  // "llm_providers"
  const char* module;   // "sorvex.infrastructure.llm_providers.openai_provider"
  const char* cls;      // "OpenAIProvider"
  const char* category;  // the contract's name in the table: "llm", "vector_store", "checkpointer", ...
  const contracts::Contract* contract;
  const char* key;  // the registry key, or nullptr
  unsigned flags;
  const char* extra;   // the pyproject extra, or nullptr
  const char* pip;     // the client library's name on PyPI, or nullptr
  const char* client;  // the module imported by client_library, or nullptr
};

namespace adapters {
#define SORVEX_ADAPTER(package, module, Class, contract_ns, key, flags, extra, pip, client)                    \
  inline constexpr Entry Class{#package, "sorvex.infrastructure." #package "." #module, #Class, #contract_ns, \
                               &::sorvex::contracts::contract_ns::contract, key, flags, extra, pip, client};
#include "sorvex/adapters.def"
#undef SORVEX_ADAPTER
}  // namespace adapters

// Every line of the table, in its order.
std::span<const Entry> all();

// The tuple sorvex._adapters: one (category, key, module, class, extra) per line, for the tests.
py::tuple describe();

// Imports the entry's client module; when it is missing raises ImportError("Install '<pip>' to use <Class>.")
// from the import error.
py::module_ client_library(const Entry& entry);

// Clients bound to an event loop (asyncio pools, httpx.AsyncClient, gRPC aio channels) serve only the loop
// they first ran on, and a process may run many loops, one after another or on several threads. The running
// loop itself keeps the clients made for it, each under a key (the object that names how the client is made:
// a tuple of a manager and its settings, never an adapter instance): its attribute `_sorvex_clients` holds a
// `sorvex.infrastructure._LoopClients`, whose dict `_clients` maps each key to (client, closer), or to the task
// still making a client made by awaiting. Nothing else refers to a loop's clients, so a loop that ends unclosed
// goes with its clients once nothing else holds it. The holder stands in for the loop's `close()` (an
// attribute of the loop): closing the loop first closes every client inside it, all at once (its aclose(),
// else close(), else its async context exit, or the closer kept with it), after everything the application ran
// before the close, within one deadline for all of them (`_LoopClients.close_timeout` seconds from the start;
// what still runs then is cancelled and let go); then the loop's own close() runs, and the holder leaves,
// putting back the loop's `close` unless another library replaced it meanwhile. Every close is started,
// whatever one raises: ordinary failures are logged at debug level by the logger "sorvex.infrastructure", the
// first other exception (an interrupt) goes on once all have run. An event loop that takes no attributes is
// refused with a TypeError.

// The client kept under `key` by the running loop, else make()'s result, kept by the loop under `key`
// (a RuntimeError outside a running loop).
py::object loop_client(py::handle key, const std::function<py::object()>& make);

// For clients made by awaiting (a connection pool): an awaitable giving the client the running loop keeps under
// `key`, made by awaiting make() on the key's first use there and then kept, closed by `closer(client)` when
// the loop closes (an awaitable it returns is awaited; None: as loop_client closes). Concurrent first callers
// share the one being made: it is made in a task of its own, so a caller cancelled while waiting cancels only
// its own wait. A make that fails is not kept: its failure reaches every caller waiting for it, and the next
// caller tries again. A key used here is not also kept by keep_for_loop.
py::object loop_client_async(py::handle key, const std::function<py::object()>& make,
                             const py::object& closer = py::none());

// The two halves of loop_client: the client the running loop keeps under `key` (made, not being made), or an
// empty object; and keeping `client` under `key` (replacing what was there), closed by `closer(client)` when
// one is given (an awaitable it returns is awaited), else as loop_client closes. Returns `client`.
py::object loop_lookup(py::handle key);
py::object keep_for_loop(py::handle key, const py::object& client, const py::object& closer = py::none());

// obj.<name>, which must be a dict (a TypeError naming the attribute otherwise): the caches the library keeps
// in Python-visible attributes.
py::dict dict_attribute(py::handle obj, const char* name);

// Defines the class of the per-loop holder, `_LoopClients`, in `m` (the package sorvex.infrastructure).
void define_loop_clients(py::module_& m);

// A process-wide manager class (clients, pools) made by SingletonMeta as a `class X(metaclass=SingletonMeta)`
// statement in module `m` makes it (no bases), from the namespace `ns` (its methods get the qualname
// "X.method"), with `doc` as its doc text; set as `m.X` and returned.
py::object define_singleton(py::module_& m, const char* name, const char* doc, py::dict ns);

// The body of the package sorvex.infrastructure.<package>: see the top of this file.
void load_package(py::module_& m, const char* package);

// Adds to the namespace `ns` of a class holding a credential the methods that refuse pickling and deep copies
// and keep copy.copy (see Adapter::refuse_pickling): for classes made without Adapter.
void refuse_pickling(py::dict ns);

// The registry of a contract's adapters (AdapterRegistry.<category>()).
py::object registry(const contracts::Contract& contract);

// The items of the async iterable that `awaitable` gives: a stream source for stream<Op> when the client's
// call returns an awaitable stream. When the consumer stops early (aclose, athrow), the iterator and then the
// stream are closed (their aclose awaited, where they have one) before the signal goes on.
rt::AsyncGen awaited_items(py::object awaitable);

// The name of a contract operation as bound on an adapter class ("Class.op").
std::string qualname(const char* cls, const char* op);

namespace detail {

// The relay of stream<Op>: see the top of this file.
rt::AsyncGen relay(std::function<rt::AsyncGen()> open, py::object (*piece)(const py::object&), py::handle family);

inline py::object same(const py::object& value) { return value; }

template <std::size_t N, bool Kw, class F, std::size_t... I>
decltype(auto) invoke(F& f, PyObject* const* bound, std::index_sequence<I...>) {
  auto arg = [bound](std::size_t i) { return py::reinterpret_borrow<py::object>(bound[i]); };
  if constexpr (Kw) {
    return f(arg(0), arg(I + 1)..., py::reinterpret_borrow<py::dict>(bound[N + 1]));
  } else {
    return f(arg(0), arg(I + 1)...);
  }
}

// Calls `f(self, <params>[, kwargs])` with the bound arguments of operation Op.
template <const auto& Op, class F>
decltype(auto) apply(F& f, PyObject* const* bound) {
  constexpr std::size_t n = std::remove_cvref_t<decltype(Op)>::arity;
  using Seq = std::make_index_sequence<n>;
  if constexpr (Op.flags.var_keyword) {
    static_assert(
        []<std::size_t... I>(std::index_sequence<I...>) {
          return std::is_invocable_v<F&, py::object, decltype(I, py::object())..., py::dict>;
        }(Seq()),
        "the operation takes **kwargs: the function takes (self, <each parameter>, py::dict kwargs)");
  } else {
    static_assert(
        []<std::size_t... I>(std::index_sequence<I...>) {
          return std::is_invocable_v<F&, py::object, decltype(I, py::object())...>;
        }(Seq()),
        "the function takes (self, <each parameter of the operation>)");
  }
  return invoke<n, Op.flags.var_keyword>(f, bound, Seq());
}

}  // namespace detail

class Adapter {
 public:
  // The class `entry.cls` of module `m`, deriving from its contract's class.
  Adapter(py::module_& m, const Entry& entry, const char* doc);

  // Derives from `cls` instead (an adapter specialising another).
  Adapter& base(py::object cls);

  // A class attribute.
  Adapter& constant(const char* name, py::object value);

  // __init__, bound like a `def` (py::arg markers as in rt::method).
  template <class F, class... Extra>
  Adapter& init(F&& f, const Extra&... extra) {
    ns_["__init__"] = rt::method("__init__", std::forward<F>(f), extra...);
    return *this;
  }

  // For an adapter that keeps a credential (to make its clients): pickling and deep copies raise
  // TypeError("cannot pickle '<Class>' object: it holds credentials"), naming the class and nothing of its
  // settings; copy.copy still makes a new instance sharing every attribute (src/sorvex/infrastructure/clients.*).
  Adapter& refuse_pickling();

  // Any further method of the class (helpers a subclass may override, properties made from a method).
  template <class F, class... Extra>
  Adapter& method(const char* name, F&& f, const Extra&... extra) {
    ns_[name] = rt::method(name, std::forward<F>(f), extra...);
    return *this;
  }

  // An asynchronous operation answered as Ok(finish(await start(...))) or Err(family(...)).
  template <const auto& Op, class Start>
  Adapter& value(Start start, py::object (*finish)(const py::object&) = nullptr) {
    static_assert(Op.flags.is_async, "value<Op> binds an asynchronous operation");
    if (finish == nullptr) finish = detail::same;
    py::handle family = contracts::family_class(Op.family);
    return bind(Op, [start, finish, family, q = qualname(entry_.cls, Op.name)](PyObject* const* bound) {
      return rt::to_coroutine(rt::ok_or_err(started(start_of<Op>(start, bound)), finish, family), q.c_str());
    });
  }

  // An asynchronous operation whose body makes the whole result itself.
  template <const auto& Op, class Body>
  Adapter& task(Body body) {
    static_assert(Op.flags.is_async, "task<Op> binds an asynchronous operation");
    return bind(Op, [body, q = qualname(entry_.cls, Op.name)](PyObject* const* bound) mutable {
      return rt::to_coroutine(detail::apply<Op>(body, bound), q.c_str());
    });
  }

  // A stream operation: the async iterator relaying open(...)'s items.
  template <const auto& Op, class Open>
  Adapter& stream(Open open, py::object (*piece)(const py::object&) = nullptr) {
    py::handle family = contracts::family_class(Op.family);
    return bind(Op, [open, piece, family, q = qualname(entry_.cls, Op.name)](PyObject* const* bound) {
      return rt::to_async_iterator(detail::relay(start_of<Op>(open, bound), piece, family), q.c_str());
    });
  }

  // A stream operation whose body is its own generator: `body(self, <params>[, kwargs])` returns an
  // rt::AsyncGen (nothing runs before the first pull) and what it raises reaches the consumer unchanged.
  template <const auto& Op, class Body>
  Adapter& generator(Body body) {
    return bind(Op, [body, q = qualname(entry_.cls, Op.name)](PyObject* const* bound) mutable {
      return rt::to_async_iterator(detail::apply<Op>(body, bound), q.c_str());
    });
  }

  // A synchronous operation.
  template <const auto& Op, class F>
  Adapter& sync(F fn) {
    static_assert(!Op.flags.is_async, "sync<Op> binds a synchronous operation");
    return bind(Op, [fn](PyObject* const* bound) mutable {
      if constexpr (std::is_void_v<decltype(detail::apply<Op>(fn, bound))>) {
        detail::apply<Op>(fn, bound);
        return py::object(py::none());
      } else {
        return py::object(detail::apply<Op>(fn, bound));
      }
    });
  }

  // The __doc__ of an operation or method bound before, where the adapter says more than its contract.
  Adapter& doc(const char* name, const char* text);

  // Makes the class in the module and registers it under its key; returns it.
  py::object define();

 private:
  // The deferred call f(self, <params>[, kwargs]), holding its arguments.
  template <const auto& Op, class F>
  static auto start_of(const F& f, PyObject* const* bound) {
    constexpr std::size_t n = std::remove_cvref_t<decltype(Op)>::arity + 1 + (Op.flags.var_keyword ? 1 : 0);
    std::array<py::object, n> held;
    for (std::size_t i = 0; i < n; ++i) held[i] = py::reinterpret_borrow<py::object>(bound[i]);
    return [f, held = std::move(held)]() mutable {
      PyObject* args[n];
      for (std::size_t i = 0; i < n; ++i) args[i] = held[i].ptr();
      return detail::apply<Op>(f, args);
    };
  }

  template <class G>
  static std::function<py::object()> started(G g) {
    return [g = std::move(g)]() mutable { return py::object(g()); };
  }

  Adapter& bind(const contracts::OpView& op, rt::MethodBody body);

  py::module_ m_;
  const Entry& entry_;
  const char* doc_;
  py::object base_;
  py::dict ns_;
};

}  // namespace sorvex::kit
