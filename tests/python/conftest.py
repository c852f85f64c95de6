# Shared fixtures of the Python tests. The module comes from PYTHONPATH (the
# build folder under ctest); VELL_CORE_LIBRARY names the C library for the
# ctypes reference runs.
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def header_text():
    return (ROOT / "include" / "vellmix_core.h").read_text()
