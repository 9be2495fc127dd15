#!/usr/bin/env bash
# Installs those of the given Debian packages that are not installed yet; touches no package
# list when every one is present.
#   usage: apt-install-missing.sh LABEL PACKAGE...
set -euo pipefail

label=$1
shift

missing=()
for p in "$@"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "$label: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# Services a package brings are never started by our scripts: tests and benchmarks run their
# own instances on loopback.
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
