#!/usr/bin/env bash
# Resident memory of one helper before, during and after a flood of requests
# with large ids (bench/memory-flood.mjs; its knobs are read from the
# environment: FLOOD_ROUNDS, FLOOD_REQUESTS, FLOOD_ID_BYTES, FLOOD_SETTLE_MS,
# FLOOD_TARGET_MS, FLOOD_DEADLINE_MS).
#
#   bash bench/memory.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# The optimised helper.
cmake --preset release >/dev/null
if ! out=$(cmake --build --preset release --target quillmar-helper 2>&1); then
  echo "$out" >&2
  exit 1
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillmar-bench-memory.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home"
env -u QUILLMAR_SENTRY_DSN -u QUILLMAR_ACP_NAV_DB_PATH -u TLS_CERT -u TLS_KEY \
  HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" XDG_CACHE_HOME="$tmp/home/cache" \
  XDG_STATE_HOME="$tmp/home/state" \
  node bench/memory-flood.mjs build/release/quillmar-helper
