import importlib

import pytest

import corvane.version
from compiled_modules import COMPILED_MODULES


@pytest.mark.parametrize("name", COMPILED_MODULES)
def test_modules_are_compiled_extensions(name):
    assert importlib.import_module(name).__file__.endswith(".so")


def test_version_is_text():
    assert isinstance(corvane.version.__version__, str)
