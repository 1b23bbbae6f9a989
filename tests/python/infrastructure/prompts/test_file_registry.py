"""FilePromptRegistry: which files are prompts, the one-time scan, failed scans, registration and misses."""

import gc
import locale
import os
import shutil
import warnings

import pytest
import yaml

import sorvex.infrastructure.prompts as prompts
from sorvex.domain.entities import PromptTemplate
from sorvex.infrastructure.prompts import FilePromptRegistry
from sorvex.shared.errors import PromptError
from sorvex.shared.result import Err, Ok


def write(directory, filename, text):
    path = directory / filename
    path.write_text(text)
    return path


def prompt_file(directory, filename, name, template="T", variables=None):
    body = f"name: {name}\ntemplate: {template}\n"
    if variables is not None:
        body += f"variables: {variables}\n"
    return write(directory, filename, body)


def assert_not_found(result, name, directory):
    assert type(result) is Err and type(result.error) is PromptError
    assert str(result.error) == f"Prompt '{name}' not found in directory '{directory}'."


def test_only_lower_case_yaml_and_yml_names_are_read(tmp_path):
    for filename in ["a.yaml", "b.yml", "c.YAML", "d.txt"]:
        prompt_file(tmp_path, filename, f"p-{filename[0]}", template=f"from {filename}")
    registry = FilePromptRegistry(str(tmp_path))
    assert registry.get("p-a").value == PromptTemplate(name="p-a", template="from a.yaml", variables=[])
    assert registry.get("p-b").value.template == "from b.yml"
    for name in ["p-c", "p-d"]:
        assert_not_found(registry.get(name), name, tmp_path)
    assert sorted(registry._cache) == ["p-a", "p-b"]


@pytest.mark.parametrize(
    "document",
    [
        "- name: x\n- template: y\n",  # a list
        "just a scalar\n",
        "",  # no document at all
        "# only a comment\n",
        "template: no name\n",
        "name: no-template\n",
        "42\n",
    ],
    ids=["list", "scalar", "empty", "comment-only", "no-name", "no-template", "number"],
)
def test_documents_that_are_not_prompts_are_skipped_and_the_scan_completes(tmp_path, document):
    write(tmp_path, "skipped.yaml", document)
    prompt_file(tmp_path, "good.yml", "good")
    registry = FilePromptRegistry(str(tmp_path))
    assert type(registry.get("good")) is Ok
    assert registry._loaded is True
    assert list(registry._cache) == ["good"]


def test_variables_are_taken_as_read_with_a_fresh_list_by_default(tmp_path):
    prompt_file(tmp_path, "a.yaml", "a")
    prompt_file(tmp_path, "b.yaml", "b")
    prompt_file(tmp_path, "c.yaml", "c", variables="[q, context]")
    prompt_file(tmp_path, "d.yaml", "d", variables="")  # present but empty: None, not a list
    write(tmp_path, "e.yaml", "name: e\ntemplate: t\nextra: [ignored, 1]\n")
    registry = FilePromptRegistry(str(tmp_path))
    a, b = registry.get("a").value, registry.get("b").value
    assert a.variables == [] and b.variables == [] and a.variables is not b.variables
    assert registry.get("c").value.variables == ["q", "context"]
    assert registry.get("d").value.variables is None
    assert registry.get("e").value == PromptTemplate(name="e", template="t", variables=[])


LEVELS = "abcdefghi"
# Nine levels of ten aliases: *i is a list of 10**9 elements built from ten shared lists, in a 400-byte file.
ALIAS_BOMB = "a: &a [x, x, x, x, x, x, x, x, x, x]\n" + "".join(
    f"{level}: &{level} [{', '.join([f'*{below}'] * 10)}]\n" for below, level in zip(LEVELS, LEVELS[1:])
)


@pytest.mark.parametrize(
    "text, problem",
    [
        ("name: 7\ntemplate: t\n", "'name' must be a str, not int"),
        ("name: [a, b]\ntemplate: t\n", "'name' must be a str, not list"),
        ("name: p\ntemplate: 8\n", "'template' must be a str, not int"),
        ("name: p\ntemplate:\n", "'template' must be a str, not NoneType"),
        ("name: p\ntemplate: !!binary aGk=\n", "'template' must be a str, not bytes"),
        ("name: p\ntemplate: {text: t}\n", "'template' must be a str, not dict"),
        ("name: p\ntemplate: t\nvariables: q\n", "'variables' must be a list of str, not str"),
        ("name: p\ntemplate: t\nvariables: {q: 1}\n", "'variables' must be a list of str, not dict"),
        ("name: p\ntemplate: t\nvariables: [q, 3]\n", "'variables' item 1 must be a str, not int"),
        (ALIAS_BOMB + "name: p\ntemplate: *i\n", "'template' must be a str, not list"),
        (ALIAS_BOMB + "name: p\ntemplate: t\nvariables: *i\n", "'variables' item 0 must be a str, not list"),
    ],
    ids=["int-name", "list-name", "int-template", "empty-template", "bytes-template", "mapping-template",
         "text-variables", "mapping-variables", "int-variable", "alias-bomb-template", "alias-bomb-variables"],
)
def test_a_prompt_file_field_of_the_wrong_type_is_a_prompt_error_naming_the_file(tmp_path, text, problem):
    prompt_file(tmp_path, "good.yaml", "good")
    path = write(tmp_path, "bad.yaml", text)
    registry = FilePromptRegistry(str(tmp_path))
    for name in ["p", "good"]:  # raised as the file's other faults are, so no lookup is served from a half scan
        with pytest.raises(PromptError) as raised:
            registry.get(name)
        # Only the value's type is named: the text of the alias-built list would take billions of elements.
        assert str(raised.value) == f"Prompt file '{path}': {problem}."
        assert registry._loaded is False and "p" not in registry._cache


def test_a_hit_returns_the_stored_template_itself(tmp_path):
    prompt_file(tmp_path, "a.yaml", "a", template="Hello {name}")
    registry = FilePromptRegistry(str(tmp_path))
    first, second = registry.get("a"), registry.get("a")
    assert first is not second and first.value is second.value is registry._cache["a"]
    assert first.value.format(name="you") == "Hello you"


def test_the_file_later_in_the_listing_wins_a_duplicate_name(tmp_path):
    for filename in ["one.yaml", "two.yml", "three.yaml"]:
        prompt_file(tmp_path, filename, "dup", template=filename)
    last = os.listdir(tmp_path)[-1]
    assert FilePromptRegistry(str(tmp_path)).get("dup").value.template == last


def test_register_before_the_scan_loses_to_a_file_and_after_it_wins(tmp_path):
    prompt_file(tmp_path, "p.yaml", "p", template="from file")
    registry = FilePromptRegistry(str(tmp_path))
    assert registry.register(PromptTemplate(name="p", template="registered early")) is None
    assert registry._loaded is False  # register reads nothing
    assert registry.get("p").value.template == "from file"
    late = PromptTemplate(name="p", template="registered late")
    registry.register(late)
    assert registry.get("p").value is late
    registry.register(PromptTemplate(name="only-registered", template="x"))
    assert registry.get("only-registered").value.template == "x"


def test_a_completed_scan_is_never_repeated(tmp_path):
    directory = tmp_path / "prompts"
    directory.mkdir()
    prompt_file(directory, "a.yaml", "a")
    registry = FilePromptRegistry(str(directory))
    assert type(registry.get("a")) is Ok
    prompt_file(directory, "b.yaml", "b")
    (directory / "a.yaml").write_text("name: a\ntemplate: changed\n")
    assert_not_found(registry.get("b"), "b", directory)
    shutil.rmtree(directory)  # lookups are served from memory alone
    assert registry.get("a").value.template == "T"
    assert_not_found(registry.get("b"), "b", directory)


def test_an_empty_directory_is_scanned_once(tmp_path):
    directory = tmp_path / "empty"
    directory.mkdir()
    registry = FilePromptRegistry(str(directory))
    assert_not_found(registry.get("x"), "x", directory)
    directory.rmdir()
    assert_not_found(registry.get("x"), "x", directory)
    assert registry._loaded is True


def test_a_missing_directory_raises_until_it_exists(tmp_path):
    directory = tmp_path / "later"
    registry = FilePromptRegistry(str(directory))  # the constructor does not look
    for _ in range(2):
        with pytest.raises(FileNotFoundError):
            registry.get("a")
        assert registry._loaded is False
    directory.mkdir()
    prompt_file(directory, "a.yaml", "a")
    assert registry.get("a").value.name == "a"
    assert registry._loaded is True


def _bad_yaml(directory):
    write(directory, "bad.yaml", "name: [unclosed\ntemplate: x\n")
    return yaml.YAMLError


def _subdirectory(directory):
    (directory / "folder.yml").mkdir()
    return IsADirectoryError


def _undecodable(directory):
    if locale.getpreferredencoding(False).lower().replace("-", "") != "utf8":
        pytest.skip("the default text encoding accepts every byte")
    (directory / "bytes.yaml").write_bytes(b"name: \xff\xfe\ntemplate: x\n")
    return UnicodeDecodeError


def _fifo(directory):
    os.mkfifo(directory / "pipe.yaml")  # opening it for reading would wait for a writer forever
    return OSError


def _list_name(directory):
    write(directory, "listname.yaml", "name: [a, b]\ntemplate: x\n")
    return PromptError


@pytest.mark.parametrize("make_bad", [_bad_yaml, _subdirectory, _undecodable, _fifo, _list_name])
def test_a_failing_entry_fails_every_get_until_it_is_removed(tmp_path, make_bad):
    prompt_file(tmp_path, "good.yaml", "good")
    expected = make_bad(tmp_path)
    bad = [p for p in tmp_path.iterdir() if p.name != "good.yaml"][0]
    registry = FilePromptRegistry(str(tmp_path))
    gc.collect()  # leftovers of earlier tests warn now, not below
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for name in ["good", "missing", "good"]:  # also for a name an earlier file already supplied
            with pytest.raises(expected):
                registry.get(name)
            assert registry._loaded is False
        gc.collect()
    unclosed = [w for w in caught if issubclass(w.category, ResourceWarning) and str(tmp_path) in str(w.message)]
    assert not unclosed  # every file the scan opened was closed
    if bad.is_dir():
        bad.rmdir()
    else:
        bad.unlink()
    assert registry.get("good").value.name == "good"
    assert registry._loaded is True


def test_yaml_tags_that_build_python_objects_are_refused(tmp_path):
    marker = tmp_path / "ran"
    write(
        tmp_path,
        "evil.yaml",
        f"name: !!python/object/apply:os.system ['touch {marker}']\ntemplate: x\n",
    )
    registry = FilePromptRegistry(str(tmp_path))
    with pytest.raises(yaml.constructor.ConstructorError):
        registry.get("x")
    assert not marker.exists()
    assert registry._cache == {}


def test_the_directory_is_kept_as_given(tmp_path):
    registry = FilePromptRegistry(tmp_path)  # a path object is neither converted nor checked
    assert registry._directory is tmp_path and registry._cache == {} and registry._loaded is False
    prompt_file(tmp_path, "a.yaml", "a")
    assert registry.get("a").value.name == "a"
    assert_not_found(registry.get(3), 3, tmp_path)


class BytesPathLike:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("as_given", [os.fsencode, BytesPathLike], ids=["bytes", "pathlike-bytes"])
def test_a_bytes_directory_is_read_and_named_as_the_text_it_names(tmp_path, as_given):
    prompt_file(tmp_path, "a.yaml", "a")
    given = as_given(str(tmp_path))
    registry = FilePromptRegistry(given)
    assert registry._directory is given
    assert registry.get("a").value == PromptTemplate(name="a", template="T", variables=[])
    assert list(registry._cache) == ["a"]
    assert_not_found(registry.get("b"), "b", tmp_path)


@pytest.mark.parametrize("directory", [None, 3.5])
def test_a_directory_that_is_no_path_is_a_type_error_at_every_lookup(directory):
    registry = FilePromptRegistry(directory)
    for _ in range(2):
        with pytest.raises(TypeError):
            registry.get("a")
    assert registry._loaded is False


def test_construction_and_package_loading_need_no_yaml_reader(run_python, tmp_path):
    prompt_file(tmp_path, "a.yaml", "a")
    out = run_python(f"""
        import sys
        sys.modules["yaml"] = None  # as if it were not installed
        import sorvex.infrastructure.prompts as prompts
        registry = prompts.FilePromptRegistry({str(tmp_path)!r})
        for _ in range(2):
            try:
                registry.get("a")
            except ImportError as e:
                print(type(e).__name__, str(e), type(e.__cause__).__name__, e.__cause__ is e.__context__)
        print(registry._loaded, registry._cache)
        del sys.modules["yaml"]  # installed after all: the next scan loads it
        print(registry.get("a").value.name, registry._loaded)
    """)
    assert out.splitlines() == [
        "ImportError Install 'pyyaml' to use FilePromptRegistry. ModuleNotFoundError True",
        "ImportError Install 'pyyaml' to use FilePromptRegistry. ModuleNotFoundError True",
        "False {}",
        "a True",
    ]


def test_package_and_class_surface():
    assert prompts.__all__ == ["InMemoryPromptRegistry", "FilePromptRegistry", "LangSmithPromptRegistry"]
    assert FilePromptRegistry.__module__ == "sorvex.infrastructure.prompts.file_registry"
    assert FilePromptRegistry.__bases__ == (object,)
    assert FilePromptRegistry.__doc__ == "Prompt registry that loads PromptTemplates from YAML files in a directory."


LOADER_FILES = [
    "name: p\ntemplate: 'Hi {x}'\nvariables: [x]\n",
    "name: p\ntemplate: |\n  two\n  lines\nvariables:\n",
    "name: 3\ntemplate: 2020-01-01\nvariables: {a: 1}\n",
    "name: p\nname: q\ntemplate: t\n",
    "name: p\ntemplate: !!binary aGk=\n",
    "",
    "- a\n- b\n",
    "name: [unclosed\ntemplate: x\n",
    "name: p\n\ttemplate: x\n",
    "a: 1\n---\nb: 2\n",
    "name: !!python/object/apply:os.getcwd []\ntemplate: x\n",
    "name: 'p\ntemplate: x\n",
]


def _outcome(directory):
    registry = FilePromptRegistry(str(directory))
    try:
        result = registry.get("p")
    except Exception as e:  # the error and its message are part of the outcome
        return type(e), str(e)
    return [(t.name, t.template, t.variables) for t in registry._cache.values()], type(result).__name__


@pytest.mark.skipif(not hasattr(yaml, "CSafeLoader"), reason="PyYAML built without libyaml")
@pytest.mark.parametrize("text", LOADER_FILES)
def test_the_c_loader_and_the_python_loader_give_the_same_outcome(tmp_path, monkeypatch, text):
    write(tmp_path, "p.yaml", text)
    with_c = _outcome(tmp_path)
    monkeypatch.delattr(yaml, "CSafeLoader")
    assert _outcome(tmp_path) == with_c


@pytest.mark.skipif(not hasattr(yaml, "CSafeLoader"), reason="PyYAML built without libyaml")
def test_the_c_loader_parses_when_present(tmp_path, monkeypatch):
    used = []

    class Recording(yaml.CSafeLoader):
        def __init__(self, stream):
            used.append(stream.name)
            super().__init__(stream)

    monkeypatch.setattr(yaml, "CSafeLoader", Recording)
    prompt_file(tmp_path, "a.yaml", "a")
    assert FilePromptRegistry(str(tmp_path)).get("a").value.name == "a"
    assert used == [str(tmp_path / "a.yaml")]
