"""Every public class and public operation of the library's own modules says what it is for (a non-empty __doc__).

The modules are those of the module table (src/sorvex/modules.def and the adapter table) whose dotted names have no private part,
less the adapter packages whose adapters document themselves (providers, embedders, vector stores, retrievers,
rerankers, checkpoint stores). Checked: each public name a module defines itself (re-exports are checked where
they are defined), and for a class each public method, class method and property in its own namespace.
"""

import importlib
import inspect
import pathlib
import re

import pytest

import sorvex  # noqa: F401  (importing the package runs its start-up)

ROOT = pathlib.Path(__file__).resolve().parents[2]
ADAPTER_PACKAGES = tuple(
    f"sorvex.infrastructure.{name}."
    for name in ("llm_providers", "embedders", "vector_stores", "retrievers", "rerankers", "checkpointers")
)

# Operations whose documentation is deliberately empty: the contracts' operations and two small record
# operations carry no text of their own, and OutputMode has none (its members say enough).
UNDOCUMENTED = {
    "sorvex.domain.entities.chunk.Chunk.with_score",
    "sorvex.domain.entities.prompt.PromptTemplate.format",
    "sorvex.domain.entities.config.OutputMode",
    "sorvex.domain.interfaces.graph.BaseNode.run",
    "sorvex.domain.interfaces.graph.BaseRouter.route",
    "sorvex.domain.interfaces.graph.BaseCheckpointer.aput",
    "sorvex.domain.interfaces.graph.BaseCheckpointer.aget",
    "sorvex.domain.interfaces.graph.BaseCheckpointer.adelete",
    "sorvex.domain.interfaces.prompt_registry.BasePromptRegistry.get",
    "sorvex.domain.interfaces.prompt_registry.BasePromptRegistry.register",
}


def public_modules():
    table = (ROOT / "src/sorvex/modules.def").read_text()
    names = ["sorvex"] + re.findall(r'^SORVEX_ENTRY\(\w+, "([^"]+)"', table, re.M)
    # The adapters' modules are listed in the adapter table, one module per line.
    adapters = (ROOT / "src/sorvex/adapters.def").read_text()
    names += [f"sorvex.infrastructure.{package}.{module}"
              for package, module in re.findall(r"^SORVEX_ADAPTER\((\w+), (\w+),", adapters, re.M)]
    # Adapter modules are listed once, in the adapter table.
    names += [module for _category, _key, module, _cls, _extra in sorvex._adapters]
    return [
        name
        for name in names
        if not any(part.startswith("_") for part in name.split("."))
        and not (name + ".").startswith(ADAPTER_PACKAGES)
    ]


def public_callables(module):
    """(qualified name, object) for each public class, function and method the module defines itself."""
    for name, obj in vars(module).items():
        if name.startswith("_") or getattr(obj, "__module__", None) != module.__name__ or not callable(obj):
            continue
        yield f"{module.__name__}.{name}", obj
        if inspect.isclass(obj):
            for member, raw in vars(obj).items():
                if member.startswith("_"):
                    continue
                if not (callable(raw) or isinstance(raw, (classmethod, staticmethod, property))):
                    continue
                # A property documents itself; methods are checked as the caller reaches them (bound).
                yield f"{module.__name__}.{name}.{member}", raw if isinstance(raw, property) else getattr(obj, member)


def resolve(qualified):
    """The object a dotted name refers to: the longest importable module prefix, then attributes."""
    parts = qualified.split(".")
    for split in range(len(parts) - 1, 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:split]))
        except ImportError:
            continue
        for attribute in parts[split:]:
            obj = getattr(obj, attribute)
        return obj
    raise LookupError(qualified)


def test_the_module_list_covers_the_library():
    modules = public_modules()
    assert {"sorvex", "sorvex.shared.events", "sorvex.application.indexer"} <= set(modules)
    assert "sorvex.infrastructure.chunkers.text_chunker" in modules
    assert not any(name.startswith(ADAPTER_PACKAGES) for name in modules)


@pytest.mark.parametrize("module_name", public_modules())
def test_every_public_callable_has_a_docstring(module_name):
    module = importlib.import_module(module_name)
    missing = [
        name
        for name, obj in public_callables(module)
        if name not in UNDOCUMENTED and not (isinstance(obj.__doc__, str) and obj.__doc__.strip())
    ]
    assert missing == []


@pytest.mark.parametrize("qualified", sorted(UNDOCUMENTED))
def test_each_exemption_names_an_existing_operation(qualified):
    # A rename must not leave a stale exemption behind.
    assert callable(resolve(qualified))
