#!/usr/bin/env bash
# Installs only the Debian packages that are missing; quiet when all are there.
#   install-deps.sh run    what building and running the server needs
#   install-deps.sh test   that, the test frameworks and the peers the tests run
#                          (encoders, players, a browser, curl, xmllint)
#   install-deps.sh fuzz   that and clang's libFuzzer
#   install-deps.sh bench  that and Google Benchmark
set -euo pipefail
group=${1:-test}
run=(g++ cmake make pkg-config libexpat1-dev)
frameworks=(libgtest-dev googletest libgmock-dev libbenchmark-dev)
peers=(rtmpdump ffmpeg mpg123 curl liquidsoap ezstream libxml2-utils chromium)
case "$group" in
  run) packages=("${run[@]}") ;;
  test) packages=("${run[@]}" "${frameworks[@]}" "${peers[@]}") ;;
  fuzz) packages=("${run[@]}" "${frameworks[@]}" clang-14 libclang-rt-14-dev) ;;
  bench) packages=("${run[@]}" "${frameworks[@]}") ;;
  *) echo "install-deps.sh: unknown group '$group' (run, test, fuzz or bench)" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
