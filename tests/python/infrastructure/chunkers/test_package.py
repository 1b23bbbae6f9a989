"""The chunker package and the "text" registration."""

from sorvex.application.factories import ChunkerFactory
from sorvex.shared.registry import AdapterRegistry


def test_the_package_exports_the_chunker_only():
    import sorvex.infrastructure.chunkers as chunkers
    from sorvex.infrastructure.chunkers.text_chunker import TextChunker

    assert chunkers.__all__ == ["TextChunker"] and chunkers.TextChunker is TextChunker
    assert chunkers.__doc__ is None


def test_loading_the_module_registers_text(run_python):
    out = run_python(
        """
        import sys
        from sorvex.shared.registry import AdapterRegistry
        loaded = "sorvex.infrastructure.chunkers.text_chunker" in sys.modules
        print(AdapterRegistry.chunker().has("text") == loaded)
        import sorvex.infrastructure.chunkers.text_chunker as module
        print(type(AdapterRegistry.chunker().create("text")) is module.TextChunker)
        """
    )
    assert out.split() == ["True", "True"]


def test_the_factory_creates_it_by_key_with_keywords():
    import sorvex.infrastructure.chunkers  # noqa: F401

    chunker = ChunkerFactory.create("text", chunk_size=50, chunk_overlap=10)
    assert type(chunker).__name__ == "TextChunker" and chunker._step == 40
    assert "text" in AdapterRegistry.chunker().names()
