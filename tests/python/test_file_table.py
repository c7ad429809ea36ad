"""FILES.md, the table of native headers: the committed table is what
tools/generate_file_table.py writes from the headers now, and the script
reads each header's opening description, orders the areas by the build and
refuses, writing nothing, a header that opens without one. And the files
and names that ARCHITECTURE.md cites still exist."""

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "tools" / "generate_file_table.py"
COMMAND = "python3 tools/generate_file_table.py"

if not SCRIPT.exists():
    pytest.skip(f"the file-table script is not at {SCRIPT}", allow_module_level=True)


def load_script():
    spec = importlib.util.spec_from_file_location("generate_file_table", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


generator = load_script()


def run(*arguments):
    return subprocess.run([sys.executable, str(SCRIPT), *arguments], capture_output=True, text=True, check=False)


def test_committed_table_is_current():
    result = run("--check")
    assert result.returncode == 0, (
        f"FILES.md does not match the headers; regenerate it with `{COMMAND}` and commit it.\n{result.stderr}"
    )


# (header text, description in the table; None: the header is refused)
DESCRIPTIONS = [
    ("// One line.\n#pragma once\n", "One line."),
    ("// First line of three,\n// the second\n// and the third.\n#pragma once\n",
     "First line of three, the second and the third."),
    # Only the first paragraph: later ones hold details or examples.
    ("// Summary first.\n//\n// Details after a blank comment line.\n#pragma once\n", "Summary first."),
    ("// Summary,\n//   indented words.\n\n// A comment after a blank line.\n", "Summary, indented words."),
    ("//Without a space.\n", "Without a space."),
    ("// Ends the file without a newline", "Ends the file without a newline"),
    ("#pragma once\n// Too late.\n", None),
    ("//\n// Opens with an empty comment line.\n", None),
    ("/* A block comment. */\n#pragma once\n", None),
    ("\n// After a blank line.\n", None),
    ("", None),
]


@pytest.mark.parametrize("text, description", DESCRIPTIONS)
def test_opening_description(text, description):
    assert generator.opening_description(text) == description


# (description, table cell as Markdown shows it)
CELLS = [
    ("scale·|F|²", r"scale·\|F\|²"),
    ("names `{x_deg|mask}` kept", r"names `{x_deg\|mask}` kept"),
    ("Lanes<N> of doubles", r"Lanes\<N> of doubles"),
    ("`describe(const T*)` beside <T>", r"`describe(const T*)` beside \<T>"),
    (r'"name(a)\n--\n"', r'"name(a)\n--\n"'),
    (r"a \* b", r"a \\\* b"),
    ("The class _StructuralPhase: one phase", r"The class \_StructuralPhase: one phase"),
    ("appended to __all__ first", r"appended to \_\_all\_\_ first"),
    ("the metric G* only", r"the metric G\* only"),
    ("`_private` and `a*b` in code", "`_private` and `a*b` in code"),
    ("plain words, G·z >= h, snake_case_names", "plain words, G·z >= h, snake_case_names"),
]


@pytest.mark.parametrize("description, cell", CELLS)
def test_markdown_cell(description, cell):
    assert generator.markdown_cell(description) == cell


def make_tree(root, headers, areas=("execution", "engine", "py")):
    (root / "native").mkdir()
    (root / "native" / "CMakeLists.txt").write_text(
        "# areas\n" + "".join(f"add_subdirectory({a})\n" for a in areas), encoding="utf-8"
    )
    for path, text in headers.items():
        file = root / "native" / path
        file.parent.mkdir(parents=True, exist_ok=True)
        file.write_bytes(text if isinstance(text, bytes) else text.encode("utf-8"))


def test_areas_follow_the_build_and_subfolders_follow_their_area(tmp_path):
    make_tree(
        tmp_path,
        {
            "py/module.hpp": "// The module.\n",
            "engine/sub/b.hpp": "// Sub b.\n",
            "engine/z.hpp": "// Engine z.\n",
            "engine/a.hpp": "// Engine a.\n",
            "execution/pool.hpp": "// The pool.\n",
            "extra/x.hpp": "// Not added by the build.\n",
        },
    )
    assert run("--root", str(tmp_path)).returncode == 0
    text = (tmp_path / "FILES.md").read_text(encoding="utf-8")
    assert COMMAND in text.splitlines()[2]
    folders = [line for line in text.splitlines() if line.startswith("## ")]
    assert folders == [
        "## native/execution",
        "## native/engine",
        "## native/engine/sub",
        "## native/py",
        "## native/extra",
    ]
    engine = text.split("## native/engine\n")[1].split("## ")[0]
    assert engine.index("[a.hpp](native/engine/a.hpp) | Engine a.") < engine.index("[z.hpp](native/engine/z.hpp)")


def test_headers_without_description_are_all_named_and_nothing_is_written(tmp_path):
    make_tree(
        tmp_path,
        {
            "engine/good.hpp": "// Described.\n",
            "engine/bare.hpp": "#pragma once\n",
            "py/blank.hpp": "//\n// Late.\n",
            "py/latin.hpp": b"// Caf\xe9 in Latin-1.\n",
        },
    )
    (tmp_path / "FILES.md").write_text("kept\n", encoding="utf-8")
    for arguments in ((), ("--check",)):
        result = run("--root", str(tmp_path), *arguments)
        assert result.returncode == 1
        for name in ("native/engine/bare.hpp", "native/py/blank.hpp", "native/py/latin.hpp: not UTF-8"):
            assert name in result.stderr
        assert "good.hpp" not in result.stderr
        assert (tmp_path / "FILES.md").read_text(encoding="utf-8") == "kept\n"


def test_check_names_the_command_and_leaves_the_table_alone(tmp_path):
    make_tree(tmp_path, {"engine/a.hpp": "// Engine a.\n"})
    missing = run("--root", str(tmp_path), "--check")
    assert missing.returncode == 1 and "FILES.md is missing" in missing.stderr and COMMAND in missing.stderr
    assert not (tmp_path / "FILES.md").exists()

    assert run("--root", str(tmp_path)).returncode == 0
    assert run("--root", str(tmp_path), "--check").returncode == 0

    # A new header, and a changed description, each make the table stale.
    for path, text in (("engine/b.hpp", "// Engine b.\n"), ("engine/a.hpp", "// Engine a, reworded.\n")):
        written = (tmp_path / "FILES.md").read_text(encoding="utf-8")
        (tmp_path / "native" / path).write_text(text, encoding="utf-8")
        stale = run("--root", str(tmp_path), "--check")
        assert stale.returncode == 1 and "FILES.md is stale" in stale.stderr and COMMAND in stale.stderr
        assert (tmp_path / "FILES.md").read_text(encoding="utf-8") == written
        assert run("--root", str(tmp_path)).returncode == 0


# ARCHITECTURE.md walks through the code by file and function names; a
# rename elsewhere must not leave it pointing at nothing. A cited path
# (`engine/structural_pattern.cpp`, `store/interrupted_save.cpp`, a bare
# `module.cpp`, a stem like `engine/structural_tof`) must end some file's
# path, name a folder (`tests/native/py`) or occur in a source; every word of a cited identifier
# (`PatternWork::prepare`, `fill_samples_avx2`) must occur in a source.
SOURCE_FOLDERS = ("native", "python", "tests", "tools", "scripts", "examples", "bench", "fuzz", "cmake")
PATH_TOKEN = re.compile(r"[\w.-]+(/[\w.-]+)*\.(cpp|hpp|py|json|npz)|[\w.-]+(/[\w.-]+)+/?")
IDENTIFIER_TOKEN = re.compile(r"[A-Za-z_]\w*(::\w+)*(\(\))?")


def cited_names_missing(document, files, sources):
    paths = {f.as_posix() for f in files} | {f.with_suffix("").as_posix() for f in files}
    words = set(re.findall(r"\w+", sources))
    missing = []
    for token in sorted(set(re.findall(r"`([^`\n]+)`", document))):
        if PATH_TOKEN.fullmatch(token):
            name = token.rstrip("/")
            ends_a_path = any(p == name or p.endswith("/" + name) for p in paths)
            is_a_folder = any(p.startswith(name + "/") or f"/{name}/" in p for p in paths)
            if not (ends_a_path or is_a_folder or token in sources):
                missing.append(token)
        elif IDENTIFIER_TOKEN.fullmatch(token):
            for word in re.findall(r"\w+", token):
                # `_with_runtime` cites the end of names.
                if word not in words and not (word.startswith("_") and word in sources):
                    missing.append(token)
                    break
    return missing


def repository_sources():
    files, texts = [], []
    for folder in SOURCE_FOLDERS:
        for path in sorted((ROOT / folder).rglob("*")):
            if path.is_file() and "__pycache__" not in path.parts:
                files.append(path.relative_to(ROOT))
                # Sources only: fuzz inputs and data files could hold any word.
                if path.suffix in (".cpp", ".hpp", ".py", ".txt", ".cmake", ".map") or folder == "scripts":
                    texts.append(path.read_text(encoding="utf-8", errors="replace"))
    texts.append((ROOT / "CMakeLists.txt").read_text(encoding="utf-8"))
    return files, "\n".join(texts)


def test_architecture_cites_existing_files_and_names():
    document = (ROOT / "ARCHITECTURE.md").read_text(encoding="utf-8")
    files, sources = repository_sources()
    missing = cited_names_missing(document, files, sources)
    assert not missing, f"ARCHITECTURE.md cites names that no file or source has (renamed?): {missing}"


# (document, missing citations) over a small tree of files and sources
CITATIONS = [
    ("`engine/a.cpp` and `a.cpp` and `engine/a` and `native/engine/a.hpp`", []),
    ("folders `native/engine/` and `engine/`", []),
    ("`native/gone/` and `ngine/a.cpp`", ["native/gone/", "ngine/a.cpp"]),
    ("`engine/gone.cpp` then `gone.hpp`", ["engine/gone.cpp", "gone.hpp"]),
    ("`prepare_tables` and `Work::run()` and `velkarinth::engine`", []),
    ("`prepare_table` and `Work::walk`", ["Work::walk", "prepare_table"]),
    ("`_with_runtime` entries, `manifest.json`", []),
    ("`_with_runtimes`, `std::expected<T, E>`, `-O2`, `\"text\"`", ["_with_runtimes"]),
]


@pytest.mark.parametrize("document, missing", CITATIONS)
def test_cited_names(document, missing):
    files = [Path("native/engine/a.cpp"), Path("native/engine/a.hpp")]
    sources = 'namespace velkarinth::engine { void prepare_tables(); struct Work { void run(); }; }\n' \
              'auto refine_with_runtime(); const char* kName = "manifest.json";'
    assert cited_names_missing(document, files, sources) == missing


def test_every_source_that_decomposes_a_matrix_includes_the_safe_decompositions():
    # svd.hpp replaces a preconditioner of Eigen's JacobiSVD for MatrixXd; a
    # source that names an SVD without it instantiates Eigen's own layout of
    # the same class, and the program then mixes the two (a crash, not an
    # error at build time).
    header = "workflows/refinement/svd.hpp"
    missing = []
    for folder in ("native", "tests", "bench", "fuzz"):
        for path in sorted((ROOT / folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp") or path.name == "svd.hpp":
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            if re.search(r"\b(JacobiSVD|BDCSVD)\b", text) and f'#include "{header}"' not in text:
                missing.append(str(path.relative_to(ROOT)))
    assert not missing, f"these sources name an SVD without including {header}: {missing}"
