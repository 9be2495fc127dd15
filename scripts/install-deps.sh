#!/usr/bin/env bash
# Installs the Debian packages the server, its tests and benchmarks need.
# Does nothing (and touches no package list) when every package is present.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # libraries the server links
  libboost-dev libboost-system-dev libssl-dev libsqlite3-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libkrb5-dev libargon2-dev libnice-dev libglib2.0-dev libsrtp2-dev
  # unit tests, fuzz targets, benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # integration tests and their independent peers
  python3 python3-pytest python3-websockets python3-requests python3-cryptography python3-jwt
  python3-aiosmtpd python3-gssapi python3-aiortc python3-selenium
  krb5-kdc krb5-admin-server ffmpeg chromium chromium-driver
  sqlite3 curl iproute2 coreutils socat
  # the README's first-owner commands
  jq
  # outbound HTTP client tests: a real HTTP CONNECT proxy, a SOCKS5 proxy, a silent peer
  tinyproxy microsocks netcat-openbsd
  # front-end benchmark: load generator and the reference web server
  wrk nginx-light
)

exec "$(dirname "$0")/apt-install-missing.sh" install-deps "${PACKAGES[@]}"
