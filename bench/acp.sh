#!/usr/bin/env bash
# Streamed agent updates: a recorded stream of "session/update" lines from an
# agent built on the ACP SDK, read three ways, messages per second each:
#   cat        cat FILE > /dev/null: the floor, reading the bytes and no more;
#   helper     the helper's agent connection (reader, standard-output sniffer
#              on every line, a client handler that only counts);
#   sdk        the SDK's own client side on Node (ndJsonStream, a ClientApp
#              whose "session/update" handler only counts).
# Target: helper at least 2x sdk.
#
#   bash bench/acp.sh
#
# Knobs (environment): BENCH_ACP_MESSAGES (100000), BENCH_ROUNDS (3).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/packages.sh

MESSAGES=${BENCH_ACP_MESSAGES:-100000}
ROUNDS=${BENCH_ROUNDS:-3}
for v in MESSAGES ROUNDS; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "bench: $v must be a positive whole number" >&2; exit 2; }
done

cmake --preset release >/dev/null
if ! out=$(cmake --build --preset release --target quillmar-bench-acp 2>&1); then
  echo "$out" >&2
  exit 1
fi
HELPER=build/release/bench/quillmar-bench-acp

bench_packages

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillmar-bench-acp.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
stream=$tmp/stream.jsonl
node bench/acp-record.mjs "$stream" "$MESSAGES"

# The floor: the best of ROUNDS runs of cat.
cat_rate() {
  local best=0
  for ((r = 0; r < ROUNDS; r++)); do
    local s e rate
    s=$(date +%s.%N)
    cat "$stream" >/dev/null
    e=$(date +%s.%N)
    rate=$(awk -v n="$MESSAGES" -v s="$s" -v e="$e" 'BEGIN { printf "%.0f", n / (e - s) }')
    ((rate > best)) && best=$rate
  done
  echo "$best"
}
# The best rate of the lines a program prints ("name count seconds rate").
best_rate() { awk 'BEGIN { b = 0 } $4 > b { b = $4 } END { printf "%.0f", b }'; }

floor=$(cat_rate)
helper=$("$HELPER" "$stream" "$MESSAGES" "$ROUNDS" | best_rate)
sdk=$(node bench/acp-client.mjs "$stream" "$MESSAGES" "$ROUNDS" | best_rate)

bytes=$(stat -c %s "$stream")
echo
echo "## Agent stream: $MESSAGES session/update lines, $((bytes / MESSAGES)) bytes each (best of $ROUNDS)"
echo
printf '| %-8s | %14s |\n' "reader" "messages/s"
printf '|%s|%s|\n' "----------" "----------------"
printf '| %-8s | %14s |\n' cat "$floor" helper "$helper" sdk "$sdk"
echo
ratio=$(awk -v h="$helper" -v s="$sdk" 'BEGIN { printf "%.2f", h / s }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r >= 2 ? "met" : "NOT met") }')
echo "helper / sdk = ${ratio}x (target >= 2x: $verdict)"
verdict=$(awk -v h="$helper" 'BEGIN { print (h >= 250000 ? "met" : "NOT met") }')
echo "helper = ${helper} messages/s (target >= 250000: $verdict)"
