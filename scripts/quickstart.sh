#!/usr/bin/env bash
# Installs sorvex into .venv/3.11 (created if missing) and runs examples/quickstart.py.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv/3.11
if [[ ! -x $venv/bin/python ]]; then
  python=$(ls "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.11.*/bin/python 2>/dev/null | head -n 1 || true)
  "${python:-python3.11}" -m venv "$venv"
fi
# A plain `pip install .`, with the dependencies held to the versions the tests run with.
"$venv/bin/pip" install -c requirements/test.txt .
"$venv/bin/python" examples/quickstart.py
