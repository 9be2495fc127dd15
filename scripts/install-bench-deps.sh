#!/usr/bin/env bash
# Installs the reference servers the benchmarks run beside ours (never needed to build, run or
# test the server). Does nothing when every package is present.
#   janus  the WebRTC SFU whose streaming plugin the bridge's fan-out is compared with
set -euo pipefail

PACKAGES=(
  janus python3-aiortc gcc util-linux
)

exec "$(dirname "$0")/apt-install-missing.sh" install-bench-deps "${PACKAGES[@]}"
