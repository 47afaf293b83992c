#!/usr/bin/env bash
# Installs everything the two builds, the tests and the examples need, idempotently:
# Debian packages, a Python 3.12 virtual environment in .venv, and the PyPI packages.
# A second run that finds everything in place returns in seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libyaml-cpp-dev libopenblas-openmp-dev libboost-context-dev libthrust-dev
  libgtest-dev
)
PYPI_PACKAGES=(
  torch pybind11 scikit-build-core numpy pytest sympy scipy uproot iminuit root matplotlib
)

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

find_python312() {
  for c in "${ORNEX_PYTHON:-}" "$HOME/.pyenv/versions/3.12.1/bin/python3" python3.12; do
    [ -n "$c" ] || continue
    if command -v "$c" >/dev/null 2>&1 && "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then
      echo "$c"; return 0
    fi
  done
  if command -v pyenv >/dev/null 2>&1; then
    pyenv install -s 3.12.1 >/dev/null && echo "$(pyenv root)/versions/3.12.1/bin/python3" && return 0
  fi
  return 1
}

if [ ! -x .venv/bin/python ]; then
  py=$(find_python312) || { echo "setup: no Python 3.12 found (install it or set ORNEX_PYTHON)" >&2; exit 1; }
  echo "setup: creating .venv with $py"
  "$py" -m venv .venv
fi

stamp=.venv/.ornex-packages
want=$(printf '%s\n' "${PYPI_PACKAGES[@]}")
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  echo "setup: installing PyPI packages: ${PYPI_PACKAGES[*]}"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q "${PYPI_PACKAGES[@]}"
  echo "$want" >"$stamp"
fi
