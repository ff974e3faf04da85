#!/usr/bin/env bash
# Installs vorn_py from this checkout and runs an analysis on data shipped in tests/data.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
PY=${PYTHON:-python3}
"$PY" -m pip install -q --disable-pip-version-check .
cd /tmp && "$PY" "$OLDPWD/examples/first_analysis.py"
