import os
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(os.environ.get("VELMOR_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))


def test_erfa_fixture_matches_installed_pyerfa():
    # The C++ oracle tests read tests/time/erfa_reference.h; it must be what the installed pyerfa answers today.
    result = subprocess.run([sys.executable, str(ROOT / "tools" / "gen_erfa_reference.py"), "--check"],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
