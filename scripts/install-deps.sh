#!/usr/bin/env bash
# Installs the Debian packages Kalmo needs to build, test and run, only those missing.
# With --check it installs nothing: it names the missing packages with the command that installs
# them and ends with exit code 1 (the other scripts check this way, as an install may ask for a
# password or change a shared machine).
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libopenmpi-dev openmpi-bin
  libnetcdf-dev libnetcdf-c++4-dev netcdf-bin
  libgtest-dev libgmock-dev libbenchmark-dev
  libxml2-utils python3
  python3-matplotlib
  # The basin preparation's terrain work and its tests: numpy arrays, GDAL for GeoTIFFs and the
  # reprojection of a real DEM (r-cran-terra ships the one the tests use).
  python3-numpy python3-gdal gdal-bin r-cran-terra
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "${1:-}" = "--check" ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: bash scripts/install-deps.sh" >&2
  echo "  (or: sudo apt-get install --no-install-recommends ${missing[*]})" >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
