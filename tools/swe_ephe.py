"""The Swiss Ephemeris data directories the table generators read.

SWE_EPHE_PATH when it is set (directories separated by ':'); otherwise every directory holding the .se1 files of
the named Debian packages (swe-standard-data, swe-sat-data), as dpkg lists them, so that no machine path is written
into the generators.
"""
import os
import subprocess


def ephe_path(packages=("swe-standard-data", "swe-sat-data")):
    configured = os.environ.get("SWE_EPHE_PATH")
    if configured:
        return configured
    directories = []
    for package in packages:
        try:
            listing = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, check=True).stdout
        except (OSError, subprocess.CalledProcessError):
            continue
        for line in listing.splitlines():
            directory = os.path.dirname(line)
            if line.endswith(".se1") and directory not in directories:
                directories.append(directory)
    if not directories:
        raise SystemExit("no Swiss Ephemeris files: install Debian's " + " and ".join(packages) +
                         " or set SWE_EPHE_PATH")
    return ":".join(directories)
