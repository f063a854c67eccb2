#!/usr/bin/env bash
# Resident memory of one helper before, during and after a flood of requests
# with large ids (bench/memory-flood.mjs; its knobs are read from the
# environment: FLOOD_ROUNDS, FLOOD_REQUESTS, FLOOD_ID_BYTES, FLOOD_SETTLE_MS,
# FLOOD_TARGET_MS, FLOOD_DEADLINE_MS), then of another at rest: idle after
# `initialize` and after 100,000 "quillmar/hello" requests
# (bench/memory-steady.mjs; STEADY_REQUESTS, STEADY_WINDOW, STEADY_IDLE_MS,
# STEADY_DEADLINE_MS).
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
# run HOME SCRIPT [ENV...]: the script against the helper in a home of its own.
run() {
  local home=$1 script=$2
  shift 2
  mkdir -p "$home"
  env -u QUILLMAR_SENTRY_DSN -u QUILLMAR_ACP_NAV_DB_PATH -u TLS_CERT -u TLS_KEY \
    HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    XDG_STATE_HOME="$home/state" "$@" \
    node "$script" build/release/quillmar-helper
}
run "$tmp/home" bench/memory-flood.mjs
# A first start creates the database that the measured one opens, as the
# start-up section of run.sh does.
run "$tmp/steady" bench/memory-steady.mjs STEADY_REQUESTS=1 STEADY_IDLE_MS=1 >/dev/null
run "$tmp/steady" bench/memory-steady.mjs
