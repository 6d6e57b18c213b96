#!/usr/bin/env bash
# Installs only the Debian packages that are missing; quiet when all are there.
set -euo pipefail
packages=(g++ cmake make pkg-config libexpat1-dev libgtest-dev googletest libgmock-dev libbenchmark-dev rtmpdump ffmpeg
          liquidsoap clang-14 libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
