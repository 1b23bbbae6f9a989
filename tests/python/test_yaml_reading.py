"""Every YAML file the library reads (prompt files, RAG.from_config's configuration) is read the same way: a
document nested deeper than the YAML reader follows is the reader's error, as a malformed one is, never a
crash."""

import textwrap

import pytest
import yaml

# Each reader reads the file deep.yaml of the directory `d`; run here and in child interpreters.
READERS_SOURCE = textwrap.dedent("""
    import os

    from sorvex import RAG
    from sorvex.infrastructure.prompts import FilePromptRegistry

    READERS = {
        "prompt-files": lambda d: FilePromptRegistry(d).get("a"),
        "from-config": lambda d: RAG.from_config(os.path.join(d, "deep.yaml")),
    }
""")
namespace: dict = {}
exec(READERS_SOURCE, namespace)
READERS = namespace["READERS"]

needs_c_loader = pytest.mark.skipif(not hasattr(yaml, "CSafeLoader"), reason="PyYAML built without libyaml")


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize(
    "c_loader, expected",
    [
        pytest.param(True, "ScannerError|while increasing flow level / exceeded maximum nesting depth|NoneType",
                     marks=needs_c_loader, id="c-loader"),
        pytest.param(False, "YAMLError|the document is nested too deeply for the YAML reader|RecursionError",
                     id="python-loader"),
    ],
)
def test_a_file_nested_40000_levels_deep_is_a_yaml_error_not_a_crash(run_python, tmp_path, reader, c_loader,
                                                                      expected):
    # In a child interpreter: a YAML reader without a nesting limit overflows the C stack on this file.
    (tmp_path / "deep.yaml").write_text("[" * 40_000 + "]" * 40_000)
    out = run_python(READERS_SOURCE + textwrap.dedent(f"""
        import yaml
        if not {c_loader}:
            del yaml.CSafeLoader  # as where PyYAML is built without libyaml
        try:
            READERS[{reader!r}]({str(tmp_path)!r})
        except yaml.YAMLError as e:
            print(type(e).__name__, " / ".join(str(e).splitlines()[:2]), type(e.__cause__).__name__, sep="|")
    """))
    assert out == expected + "\n"


@needs_c_loader
@pytest.mark.parametrize("reader", READERS)
def test_a_malformed_file_the_python_loader_cannot_follow_is_the_c_loaders_error(tmp_path, reader):
    # Within the C loader's nesting limit, beyond what the Python loader follows in the interpreter's recursion.
    text = "[" * 900 + "]" * 899
    (tmp_path / "deep.yaml").write_text(text)
    with pytest.raises(RecursionError):
        yaml.safe_load(text)
    with pytest.raises(yaml.YAMLError) as expected:
        yaml.load(text, Loader=yaml.CSafeLoader)
    with pytest.raises(type(expected.value)) as ours:
        READERS[reader](str(tmp_path))
    assert str(ours.value) == str(expected.value).replace("<unicode string>", str(tmp_path / "deep.yaml"))
