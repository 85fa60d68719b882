#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, benchmark and package.
# Keep this list and packaging/debian/control in step.
set -euo pipefail
PACKAGES=(
  build-essential cmake pkg-config git
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libcli11-dev libfmt-dev libinih-dev
  prometheus-cpp-dev libmicrohttpd-dev libgnutls28-dev zlib1g-dev
  libyaml-cpp-dev libcrypt-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcurl4-openssl-dev
  clang libclang-rt-14-dev clang-format
  util-linux iproute2 procps curl gnutls-bin openssl
  prometheus prometheus-node-exporter quota
  scdoc man-db systemd debhelper dpkg-dev jq adduser
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
