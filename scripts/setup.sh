#!/usr/bin/env bash
# Prepares a fresh machine: Debian build packages and a virtual environment (.venv) on the newest CPython present.
# `scripts/setup.sh` alone is what the module needs to build and run (pip builds it in isolation from pyproject.toml);
# `scripts/setup.sh test` adds GoogleTest, the FAT and exFAT tools of scripts/fat_root_check.sh and the Python packages
# of the tests and their oracles (requirements-dev.txt). Every Python package is pinned by constraints.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-module}"
case "$mode" in module | test) ;; *) echo "usage: scripts/setup.sh [test]" >&2; exit 2 ;; esac

DEB_PACKAGES=(g++ cmake ninja-build zlib1g-dev)
[ "$mode" = test ] && DEB_PACKAGES+=(libgtest-dev dosfstools exfatprogs exfat-fuse fusefat)
missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

find_python() {
  for v in 3.14 3.13; do
    if command -v "python$v" >/dev/null 2>&1 && "python$v" -c 'import venv' 2>/dev/null; then
      command -v "python$v"; return
    fi
    for cand in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$v"*/bin/python"$v"; do
      [ -x "$cand" ] && { echo "$cand"; return; }
    done
  done
  echo "no CPython 3.13 or 3.14 found" >&2; exit 1
}

if [ ! -x .venv/bin/python ]; then
  "$(find_python)" -m venv .venv
fi
if [ "$mode" = test ]; then
  .venv/bin/python -m pip install -q -c constraints.txt -r requirements-dev.txt
fi
