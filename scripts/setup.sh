#!/usr/bin/env bash
# Installs what the build, the helper and the tests need and is not there yet:
# Debian packages with apt-get, the end-to-end test peers with npm ci.
# Safe to run again; it does nothing when everything is present.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  nlohmann-json3-dev libexpected-dev libsqlite3-dev sqlite3 libcurl4-openssl-dev libboost1.81-dev
  libssl-dev openssl libre2-dev libarchive-dev libzip-dev libpsl-dev libyaml-cpp-dev libsecret-1-dev
  libcli11-dev libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm bash dash zsh procps
  gnome-keyring dbus dbus-x11 libsecret-tools
  fzf gh
  chromium libnss3-tools iproute2 zlib1g-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Node and npm may come from outside Debian's packages; accept what is on PATH.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) == 0 ]] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Build accelerators: ccache (recompiles) and mold (links). CMake uses them
# when present and builds without them, so a failure here is only a warning.
optional=()
for p in ccache mold; do
  command -v "$p" >/dev/null 2>&1 || optional+=("$p")
done
if ((${#optional[@]})); then
  SUDO=""
  [[ $(id -u) == 0 ]] || SUDO=sudo
  if ! { $SUDO apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${optional[@]}" >/dev/null; }; then
    echo "setup: could not install ${optional[*]}; building without them" >&2
  fi
fi

# End-to-end test peers, pinned by the committed lock file.
if [[ "${1:-}" == "--tests" ]]; then
  stamp=tests/e2e/node_modules/.quillmar-lock
  if [[ ! -f "$stamp" ]] || ! cmp -s tests/e2e/package-lock.json "$stamp"; then
    (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)
    cp tests/e2e/package-lock.json "$stamp"
  fi
fi
