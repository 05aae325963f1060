"""Each extension module exports its init function and nothing else: the library linked into it stays private, so
two modules (or another extension linking its own copy) never bind to each other's copies of its functions."""
import shutil
import subprocess

import pytest


def test_modules_export_only_their_init_function(pk, vt):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("needs nm (binutils) to read the modules' dynamic symbol tables")
    for module in (pk, vt):
        listing = subprocess.run([nm, "-D", "--defined-only", module.__file__], capture_output=True, text=True,
                                 check=True).stdout
        names = [line.split()[-1] for line in listing.splitlines() if line.strip()]
        assert names == ["PyInit_" + module.__name__], module.__file__
