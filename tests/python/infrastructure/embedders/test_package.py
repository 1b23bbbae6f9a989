"""The embedder package: loading it registers "openai" and needs no vendor library."""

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
