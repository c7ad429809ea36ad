"""The extension module as built and installed: import, symbols, ABI."""

import subprocess
import sys
from pathlib import Path

import pytest


def test_import_does_not_import_numpy():
    code = "import sys, velkarinth._core; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    assert out.stdout.strip() == "False"


def test_second_import_returns_the_same_module():
    import importlib

    import velkarinth._core as first

    assert importlib.import_module("velkarinth._core") is first


def test_stable_abi_and_single_exported_symbol():
    import velkarinth._core as core

    path = Path(core.__file__)
    assert path.name.endswith(".abi3.so")
    nm = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True)
    if nm.returncode != 0:
        pytest.skip("nm is not available")
    symbols = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__core"]
