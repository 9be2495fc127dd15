#!/usr/bin/env bash
# Installs the reference servers the benchmarks run beside ours (never needed to build, run or
# test the server). Does nothing when every package is present.
#   janus  the WebRTC SFU whose streaming plugin the bridge's fan-out is compared with
set -euo pipefail

PACKAGES=(
  janus python3-aiortc gcc util-linux
)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "install-bench-deps: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# The package's service is never started by the benchmark: it runs janus itself on loopback.
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
