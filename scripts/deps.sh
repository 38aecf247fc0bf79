#!/usr/bin/env bash
# The one list of what the build needs. Installs missing Debian packages
# (running apt-get update once first) and the web client's npm packages.
# Quick when everything is present.
set -euo pipefail

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config lld python3
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev libhowardhinnant-date-dev tzdata
  libsqlite3-dev
  libboost1.81-dev libboost-stacktrace1.81-dev
  libssl-dev libcurl4-openssl-dev
  nlohmann-json3-dev
  zlib1g-dev libzip-dev
  libargon2-dev libre2-dev libicu-dev
  libvips-dev libpugixml-dev libcbor-dev
  ffmpeg
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev xdg-utils
  xvfb x11-utils xdotool imagemagick
  nodejs npm
  iproute2
  chromium
  opentracker
  nginx-light
  pebble
  aria2 transmission-cli transmission-daemon qbittorrent-nox mktorrent
  miniupnpd-nftables miniupnpc nftables
  liblwip-dev libsodium-dev
  wireguard-go wireguard-tools socat dnsmasq-base
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js and npm may come from elsewhere than Debian (a newer build already on the machine).
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  # The UPnP daemon is only ever run by the tests, inside their network namespaces: it must not
  # start as a service of this machine when it is installed.
  echo "miniupnpd miniupnpd/start_daemon boolean false" | $SUDO debconf-set-selections 2>/dev/null || true
  held=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    held=1
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [[ -n "$held" ]]; then
    $SUDO rm -f /usr/sbin/policy-rc.d
    trap - EXIT
  fi
fi

# The web client's packages, from its committed lock file.
if [[ -f web/package-lock.json ]]; then
  if [[ ! -d web/node_modules ]] || [[ web/package-lock.json -nt web/node_modules/.package-lock.json ]]; then
    (cd web && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
