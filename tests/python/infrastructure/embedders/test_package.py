"""The embedder package: loading it registers "openai"; the install message without the client library."""

import json


def test_loading_the_package_needs_no_vendor_library(run_python):
    out = run_python(
        """
        import json, sys
        from sorvex.shared.registry import AdapterRegistry
        import sorvex.infrastructure.embedders as embedders
        from sorvex.infrastructure.embedders.openai_embedder import OpenAIEmbedder
        print(json.dumps({
            "openai_loaded": "openai" in sys.modules,
            "all": embedders.__all__,
            "exported": embedders.OpenAIEmbedder is OpenAIEmbedder,
            "registered": AdapterRegistry.embedder()._factories.get("openai") is OpenAIEmbedder,
            "doc": embedders.__doc__,
        }))
        """
    )
    assert json.loads(out) == {
        "openai_loaded": False,
        "all": ["OpenAIEmbedder"],
        "exported": True,
        "registered": True,
        "doc": None,
    }


def test_install_message_without_the_client_library(run_python):
    out = run_python(
        """
        import sys
        sys.modules["openai"] = None
        from sorvex.shared.registry import AdapterRegistry
        from sorvex.infrastructure.embedders import OpenAIEmbedder
        for make in (OpenAIEmbedder, lambda: AdapterRegistry.embedder().create("openai", model="m", api_key="k")):
            try:
                make()
            except ImportError as error:
                print(str(error), "|", type(error.__cause__).__name__, error.__suppress_context__)
        """
    )
    line = "Install 'openai' to use OpenAIEmbedder. | ModuleNotFoundError True"
    assert out.splitlines() == [line, line]
