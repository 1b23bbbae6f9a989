// sorvex.infrastructure.llm_providers.fallback: FallbackChain, a provider made of providers that tries
// them in order and answers with the first that succeeds, announcing each hop as an LLMFallbackEvent on
// its event bus. It registers nothing and needs no vendor library.
#include <string>
#include <utility>

#include "runtime/fields.hpp"
#include "sorvex/infrastructure/adapter.hpp"

namespace kit = sorvex::kit;
namespace rt = sorvex::rt;
namespace llm = sorvex::contracts::llm;

namespace {
namespace SORVEX_UNIT {

constexpr const char* kChainDoc =
    "Tries LLM providers in order and answers with the first that succeeds.\n"
    "SRP: provider failover. Each hop is announced as an LLMFallbackEvent on the event bus.\n"
    "Pattern: Chain of Responsibility.";

py::handle generation_error() { return SORVEX_CACHED_ATTR("sorvex.shared.errors", "GenerationError"); }

void init(py::object self, py::object providers, py::object event_bus) {
  if (providers.is_none() || !rt::truthy(providers)) {
    throw py::value_error("FallbackChain requires at least one provider.");
  }
  // The caller's own list: providers added or removed later take part in later calls.
  self.attr("_providers") = providers;
  self.attr("_event_bus") = event_bus;
}

// The provider at `index` of the caller's list, or a null object past its current end. The list is read
// afresh at every step, since a provider or a handler may change it while the chain awaits.
py::object provider_at(const py::object& providers, Py_ssize_t index) {
  Py_ssize_t size = PyObject_Length(providers.ptr());
  if (size < 0) throw py::error_already_set();
  if (index >= size) return py::object();
  PyObject* item = PySequence_GetItem(providers.ptr(), index);
  if (item == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(item);
}

// The name the provider's class is declared with, without its module.
py::object class_name(const py::object& provider) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(provider.ptr())))
      .attr(SORVEX_STR("__name__"));
}

// provider.<operation>(messages, **options), with a fresh copy of the options for each provider.
py::object call_provider(const py::object& provider, py::handle operation, const py::object& messages,
                         const py::dict& options) {
  py::object method = provider.attr(operation);
  py::tuple args = py::make_tuple(messages);
  PyObject* kwargs = PyDict_Copy(options.ptr());
  if (kwargs == nullptr) throw py::error_already_set();
  auto owned = py::reinterpret_steal<py::object>(kwargs);
  PyObject* r = PyObject_Call(method.ptr(), args.ptr(), kwargs);
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The awaitable of bus.emit(LLMFallbackEvent(...)) for the hop from `tried` to the provider after it, or a
// null object when there is no bus or no next provider.
py::object announce(const py::object& self, const py::object& tried, Py_ssize_t index, const py::object& reason) {
  py::object bus = SORVEX_ATTR(self, "_event_bus");
  if (bus.is_none()) return py::object();
  py::object next = provider_at(SORVEX_ATTR(self, "_providers"), index + 1);
  if (!next) return py::object();
  py::object event = SORVEX_CACHED_ATTR("sorvex.shared.events", "LLMFallbackEvent")(
      py::arg("provider_tried") = class_name(tried), py::arg("provider_next") = class_name(next),
      py::arg("reason") = py::str(reason), py::arg("run_id") = "fallback");
  return rt::call_method(bus, SORVEX_STR("emit"), {event});
}

// Only an Err moves on to the next provider; a provider that raises ends the chain with its error.
rt::Task<py::object> ainvoke(py::object self, py::object messages, py::dict options) {
  rt::Held<> providers = self.attr("_providers");
  rt::Held<> last = generation_error()("No providers in chain.");
  for (Py_ssize_t i = 0;; ++i) {
    rt::Held<> provider = provider_at(providers, i);
    if (!provider) break;
    rt::Held<> result = co_await rt::await_py(call_provider(provider, SORVEX_STR("ainvoke"), messages, options));
    if (rt::is_ok(result)) co_return result;
    if (!rt::is_err(result)) {
      std::string name = py::str(class_name(provider));
      std::string type = py::str(class_name(result));
      throw py::type_error(name + ".ainvoke returned " + type + ", expected Ok or Err");
    }
    last = SORVEX_ATTR(result, "error");
    rt::Held<> emitted = announce(self, provider, i, last);
    if (emitted) co_await rt::await_py(std::move(emitted));
  }
  co_return rt::make_err(last);
}

// The provider's stream is passed on piece by piece. A provider that fails before its first piece hands
// over to the next one; once pieces of an answer have reached the consumer, a failure ends the stream with
// GenerationError (its cause the failure) rather than appending another provider's whole answer to a
// truncated one. Closing the chain's stream closes the provider's stream too.
rt::AsyncGen astream(py::object self, py::object messages, py::dict options) {
  rt::Held<> providers = self.attr("_providers");
  for (Py_ssize_t i = 0;; ++i) {
    rt::Held<> provider = provider_at(providers, i);
    if (!provider) break;
    rt::Held<> failure;
    rt::Held<> it;
    try {
      rt::Held<> stream = call_provider(provider, SORVEX_STR("astream"), messages, options);
      it = SORVEX_ATTR(stream, "__aiter__")();
    } catch (...) {
      failure = rt::exception_from_current();
    }
    bool delivered = false;
    while (!failure) {
      rt::Held<> piece;
      try {
        piece = co_await rt::next_item(it);
      } catch (...) {
        failure = rt::exception_from_current();
      }
      if (failure) break;
      if (!piece) co_return;  // the provider's stream ended: so does the chain's
      delivered = true;
      rt::Held<> thrown;  // what the consumer raised at our yield (aclose, athrow)
      try {
        co_yield std::move(piece);
      } catch (...) {
        thrown = rt::exception_from_current();
      }
      if (thrown) {
        rt::Held<> close;
        if (PyObject_HasAttr(it.ptr(), SORVEX_STR("aclose").ptr())) close = SORVEX_ATTR(it, "aclose")();
        if (close) {
          try {
            co_await rt::await_py(std::move(close));
          } catch (...) {
            rt::Held<> ignored = rt::exception_from_current();
            if (!rt::is_ordinary(ignored)) rt::throw_exception(ignored);
          }
        }
        rt::throw_exception(thrown);
      }
    }
    if (!rt::is_ordinary(failure)) rt::throw_exception(failure);
    if (delivered) rt::raise_as(failure, generation_error());
    rt::Held<> emitted = announce(self, provider, i, py::str(failure));
    if (emitted) co_await rt::await_py(std::move(emitted));
  }
  rt::throw_exception(generation_error()("All providers in FallbackChain failed."));
}

}  // namespace SORVEX_UNIT
}  // namespace

SORVEX_MODULE(infrastructure_llm_providers_fallback, m) {
  py::object cls =
      kit::Adapter(m, kit::adapters::FallbackChain, kChainDoc)
          .init(init, py::arg("providers"), py::arg("event_bus") = py::none())
          .task<llm::ainvoke>(ainvoke)
          // Its own generator: the providers' failures decide between falling back and ending the stream,
          // and the all-failed error carries no cause, so nothing may rewrap them.
          .method(
              "astream",
              [](py::object self, py::object messages, py::kwargs kwargs) {
                return rt::to_async_iterator(astream(std::move(self), std::move(messages), std::move(kwargs)),
                                             "FallbackChain.astream");
              },
              py::arg("messages"))
          .define();
  cls.attr("astream").attr("__doc__") = llm::astream.doc;
}
