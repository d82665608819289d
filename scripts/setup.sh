#!/usr/bin/env bash
# Installs the Debian packages Velmora needs, only those that are missing.
# Safe to run any number of times; calls apt-get only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libopencv-dev libceres-dev libeigen3-dev libyaml-cpp-dev nlohmann-json3-dev
  pybind11-dev python3-dev python3-numpy python3-pytest python3-scipy
  mypy python3-matplotlib python3-opencv python3-open3d
  libabsl-dev libapriltag-dev liblodepng-dev libpng-dev zlib1g-dev ffmpeg libnanoflann-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
