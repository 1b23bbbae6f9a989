"""Loading the provider package, the "openai" registration, and the install message without the client library."""

import json

from sorvex.shared.registry import AdapterRegistry

BLOCK_OPENAI = """
import sys
sys.modules["openai"] = None  # the import system then refuses `import openai`
"""


def test_loading_the_package_needs_no_vendor_library_and_registers_openai_last(run_python):
    out = run_python(
        """
        import json, sys
        import sorvex.infrastructure.llm_providers as providers
        from sorvex.shared.registry import AdapterRegistry
        from sorvex.infrastructure.llm_providers.openai_provider import OpenAIProvider
        registry = AdapterRegistry.llm()
        print(json.dumps({
            "openai_loaded": "openai" in sys.modules,
            "all": providers.__all__,
            "keys": list(registry._factories),
            "openai_is_provider": registry._factories["openai"] is OpenAIProvider,
            "registry_bound": providers.AdapterRegistry is AdapterRegistry,
        }))
        """
    )
    seen = json.loads(out)
    assert seen["openai_loaded"] is False
    assert seen["all"][:2] == ["OpenAIProvider", "OpenAICompatibleProvider"]
    assert "AdapterRegistry" not in seen["all"]
    assert seen["keys"][-1] == "openai" and seen["openai_is_provider"] and seen["registry_bound"]


def test_the_base_is_not_registered_and_openai_creates_with_exact_keywords(fake_server, monkeypatch):
    import sorvex.infrastructure.llm_providers as providers

    monkeypatch.delenv("OPENAI_ORG_ID", raising=False)
    registry = AdapterRegistry.llm()
    assert providers.OpenAICompatibleProvider not in registry._factories.values()
    made = registry.create("openai", api_key="k", base_url=fake_server.url + "/v1", temperature=0.4)
    assert type(made) is providers.OpenAIProvider
    assert made._model == "gpt-4o" and made._kwargs == {"temperature": 0.4}


def test_install_message_without_the_client_library(run_python):
    out = run_python(
        BLOCK_OPENAI
        + """
import json
from sorvex.infrastructure.llm_providers import OpenAIProvider, OpenAICompatibleProvider
from sorvex.shared.registry import AdapterRegistry

class Preset(OpenAICompatibleProvider):
    DEFAULT_MODEL = "m"

seen = {"registered": AdapterRegistry.llm().has("openai")}
for name, make in [("provider", OpenAIProvider), ("compatible", OpenAICompatibleProvider), ("preset", Preset),
                   ("by_key", lambda: AdapterRegistry.llm().create("openai", model="m"))]:
    try:
        make()
    except ImportError as error:
        seen[name] = [type(error).__name__, str(error), type(error.__cause__).__name__, error.__suppress_context__]
print(json.dumps(seen))
"""
    )
    seen = json.loads(out)
    assert seen.pop("registered") is True
    expected = ["ImportError", "Install 'openai' to use OpenAIProvider.", "ModuleNotFoundError", True]
    assert seen == {"provider": expected, "compatible": expected, "preset": expected, "by_key": expected}


def test_other_import_failures_pass_through_unchanged(run_python):
    out = run_python(
        """
        import sys

        class Finder:
            def find_spec(self, name, path=None, target=None):
                if name == "openai":
                    raise RuntimeError("broken install")
                return None

        sys.meta_path.insert(0, Finder())
        from sorvex.infrastructure.llm_providers import OpenAIProvider
        try:
            OpenAIProvider()
        except Exception as error:
            print(type(error).__name__, error)
        """
    )
    assert out.strip() == "RuntimeError broken install"
