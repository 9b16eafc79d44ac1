#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing).
# --clang adds clang 14 and its runtime libraries for the fuzz targets.
set -euo pipefail
pkgs=(cmake make g++ pkg-config binutils libssl-dev libgtest-dev libbenchmark-dev
      python3 python3-dev python3-pytest python3-venv python3-setuptools python3-wheel
      python3-mypy python3-zstandard libsodium-dev libboost-json1.81-dev
      libzstd-dev zlib1g-dev rapidjson-dev libsimdjson-dev redis-server python3-redis python3-hiredis)
if [[ " $* " == *" --clang "* ]]; then
  pkgs+=(clang-14 libclang-rt-14-dev)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo=sudo; fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
