"""Loads ``brantel._kernels``, the layer's native paths.

They are a second module in the shared object of ``brantel.tarvik``, so that
they reach the encoder records directly; the interpreter finds its init
function ``PyInit__kernels`` in that same, already loaded, file.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import sys
from types import ModuleType
from typing import TYPE_CHECKING

import brantel.tarvik as _tarvik

_NAME = "brantel._kernels"


def _load() -> ModuleType:
    module = sys.modules.get(_NAME)
    if module is None:
        loader = importlib.machinery.ExtensionFileLoader(_NAME, _tarvik.__file__)
        spec = importlib.util.spec_from_file_location(_NAME, _tarvik.__file__, loader=loader)
        assert spec is not None
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
        sys.modules[_NAME] = module
        # As the import system would: the package gets the submodule as attribute.
        setattr(sys.modules["brantel"], "_kernels", module)
    return module


if TYPE_CHECKING:
    import brantel._kernels as kernels  # typed by its stub, _kernels.pyi
else:
    kernels = _load()
