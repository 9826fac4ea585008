"""The compiled modules of the package, read from its sources: a C++ file in a package is the
module of its name, and a folder of C++ files beside a package's files (a folder with no
__init__.py) is one module, of the folder's name."""

import pathlib

SOURCE = pathlib.Path(__file__).parents[1] / "src"


def compiled_module_paths():
    """Each module's source path, relative to src, without suffix: a file's or a folder's."""
    paths = set()
    for path in SOURCE.glob("corvane/**/*.cpp"):
        module = path if (path.parent / "__init__.py").exists() else path.parent
        paths.add(module.relative_to(SOURCE).with_suffix(""))
    return paths


COMPILED_MODULES = sorted(".".join(path.parts) for path in compiled_module_paths())
