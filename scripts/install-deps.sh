#!/usr/bin/env bash
# Installs the Debian packages that are missing: without arguments every package the build, the
# tests and the demo need; with --arm64 also the cross compiler, the arm64 libraries and
# qemu-user for the arm64 build (cmake/aarch64-linux-gnu.cmake), adding the arm64 architecture
# to dpkg first; with --full (the full tier) those and systemd-nspawn and debootstrap for the
# tier that boots Debian under systemd in a container; with package names only those (the fleet
# benchmark names its brokers this way). Idempotent: does nothing when all packages are present
# already.
#
#   scripts/install-deps.sh [--arm64 | --full | PACKAGE...]
set -euo pipefail

# Boost: headers only (Asio, Beast, URL); Boost.URL is built from its sources with the program.
packages=(
  build-essential cmake ninja-build pkg-config clang-format ccache
  libboost1.81-dev libssl-dev libc-ares-dev libgtest-dev libgmock-dev
  unicode-data busybox-static
  mosquitto mosquitto-clients python3 python3-paho-mqtt
  tinyproxy microsocks iproute2 util-linux openssl procps
  dpkg-dev fakeroot lintian systemd rpm
  shellcheck man-db nftables
)
# Boost stays the host's: headers only, the same for both architectures.
arm64_packages=(
  g++-aarch64-linux-gnu qemu-user-static
  libssl-dev:arm64 libc-ares-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  libstdc++6:arm64
)
# The systemd tier (tests/systemd_process): the container and the making of its root.
systemd_tier_packages=(systemd-container debootstrap)
if [[ ${1:-} == --arm64 || ${1:-} == --full ]]; then
  packages+=("${arm64_packages[@]}")
  if [[ $1 == --full ]]; then packages+=("${systemd_tier_packages[@]}"); fi
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
  fi
elif (($#)); then
  packages=("$@")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Brokers and proxies may start as system services on install; the tests and benchmarks start
# their own instances on private ports or in private network namespaces, so the system ones are
# not needed.
for svc in mosquitto tinyproxy rabbitmq-server haproxy; do
  case " ${packages[*]} " in *" $svc "*) ;; *) continue ;; esac
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl stop "$svc" || true
  fi
done
exit 0
