import os
import sys

import pytest

# The build puts both modules in one directory; CTest passes it on PYTHONPATH. Allow a direct pytest run too.
_here = os.path.dirname(os.path.abspath(__file__))
_build = os.path.join(_here, "..", "..", "build", "python")
if os.path.isdir(_build) and _build not in sys.path:
    sys.path.insert(0, _build)

import _velmor_time  # noqa: E402  registers SplitJulianDate and CalendarDateTime before _pillarkit is imported
import _pillarkit  # noqa: E402


@pytest.fixture(scope="session")
def pk():
    return _pillarkit


@pytest.fixture(scope="session")
def vt():
    return _velmor_time


@pytest.fixture()
def ctx():
    return _pillarkit.NativeBaziContext()
