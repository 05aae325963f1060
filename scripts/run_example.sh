#!/usr/bin/env bash
# Sets up, installs the module with pip (scikit-build-core) and runs the example chart.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
.venv/bin/python -m pip install -q .
.venv/bin/python examples/sample_chart.py
