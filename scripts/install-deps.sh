#!/usr/bin/env bash
# Installs everything needed to build and test vorn_py on a fresh Debian machine.
# Idempotent: packages already present are skipped quickly.
#   scripts/install-deps.sh          build + test dependencies
#   scripts/install-deps.sh --peers  also the peer tools used as references by tests
set -euo pipefail

peers=0
for a in "$@"; do
  case "$a" in
    --peers) peers=1 ;;
    *) echo "unknown option: $a" >&2; exit 2 ;;
  esac
done

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

apt_pkgs=(build-essential cmake ninja-build ccache pkg-config
          libhdf5-dev zlib1g-dev libeigen3-dev libkissfft-dev libssl-dev libgtest-dev
          liblapack-dev libblis-serial-dev libgfortran5)
if [ "$peers" = 1 ]; then apt_pkgs+=(gromacs packmol); fi

missing=()
for p in "${apt_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

PY=${PYTHON:-python3}
py_pkgs=("scikit-build-core>=0.8" "numpy" "pytest")
if [ "$peers" = 1 ]; then py_pkgs+=(MDAnalysis mdtraj parmed openmm h5py gemmi jsonschema scipy pytng); fi
if [ "$peers" = 1 ]; then py_pkgs+=(PyWavelets); fi  # the wavelet class's reference
if [ "$peers" = 1 ]; then py_pkgs+=(scikit-learn waterdynamics); fi  # clustering and water reorientation references
if [ "$peers" = 1 ]; then py_pkgs+=("packmol>=21.2,<21.3"); fi  # Packmol with pbc (the Debian build is 20.x)
need_py=0
for p in "${py_pkgs[@]}"; do
  name=${p%%[>=<]*}
  "$PY" -m pip show -q "$name" >/dev/null 2>&1 || need_py=1
done
if [ "$need_py" = 1 ]; then
  echo "installing Python packages: ${py_pkgs[*]}"
  "$PY" -m pip install -q --disable-pip-version-check "${py_pkgs[@]}"
fi
