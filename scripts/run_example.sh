#!/usr/bin/env bash
# Sets up, installs the module with pip (scikit-build-core, in an isolated build with pinned build requirements) and
# runs the example chart. Installs no test oracles.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
PIP_CONSTRAINT="$PWD/constraints.txt" .venv/bin/python -m pip install -q .
.venv/bin/python examples/sample_chart.py
