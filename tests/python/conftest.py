import os
import sys

import pytest

# These tests always test the fresh build, never an installed copy of the modules (a `pip install .` left in the
# venv by the main job may be stale). CTest puts the build's module directory first on PYTHONPATH and names it in
# VELMOR_MODULE_DIR; a direct `pytest tests/python` uses build/python of this checkout. A module imported from
# anywhere else stops the run.
_here = os.path.dirname(os.path.abspath(__file__))
_module_dir = os.path.realpath(os.environ.get("VELMOR_MODULE_DIR") or os.path.join(_here, "..", "..", "build", "python"))
sys.path.insert(0, _module_dir)

import _velmor_time  # noqa: E402  registers SplitJulianDate and CalendarDateTime before _pillarkit is imported
import _pillarkit  # noqa: E402

for _module in (_velmor_time, _pillarkit):
    if os.path.dirname(os.path.realpath(_module.__file__)) != _module_dir:
        raise pytest.UsageError(f"{_module.__name__} was imported from {_module.__file__}, not from the fresh build "
                                f"in {_module_dir}")


@pytest.fixture(scope="session")
def pk():
    return _pillarkit


@pytest.fixture(scope="session")
def vt():
    return _velmor_time


@pytest.fixture()
def ctx():
    return _pillarkit.NativeBaziContext()
