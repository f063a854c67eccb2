#!/usr/bin/env bash
# Whole-process benchmark of "quillmar/hello" round trips over standard input
# and output, side by side against three servers: the helper, a Node server on
# vscode-jsonrpc, and a bare C floor. Builds what it needs, installs the Node
# server's package with npm ci, prints a table and the two target ratios.
#
# Knobs (environment): BENCH_ROUNDS (3), BENCH_REQUESTS (100000),
# BENCH_LATENCY (20000), BENCH_WARMUP (5000), BENCH_WINDOW (64),
# BENCH_PIN (1: client on one CPU, servers on the others; 0: no pinning).
set -euo pipefail
cd "$(dirname "$0")/.."

ROUNDS=${BENCH_ROUNDS:-3}
REQUESTS=${BENCH_REQUESTS:-100000}
LATENCY=${BENCH_LATENCY:-20000}
WARMUP=${BENCH_WARMUP:-5000}
WINDOW=${BENCH_WINDOW:-64}
PIN=${BENCH_PIN:-1}

for v in ROUNDS REQUESTS LATENCY WARMUP WINDOW; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "bench: BENCH_$v must be a positive whole number" >&2; exit 2; }
done
((WINDOW <= 256)) || { echo "bench: BENCH_WINDOW must be at most 256" >&2; exit 2; }

# The optimised build: the helper, the floor and the client.
cmake --preset release >/dev/null
if ! out=$(cmake --build --preset release 2>&1); then
  echo "$out" >&2
  exit 1
fi
HELPER=build/release/quillmar-helper
FLOOR=build/release/bench/quillmar-bench-floor
CLIENT=build/release/bench/quillmar-bench-client

# The Node server's package, pinned by the committed lock file.
stamp=bench/node_modules/.quillmar-lock
if [[ ! -f "$stamp" ]] || ! cmp -s bench/package-lock.json "$stamp"; then
  (cd bench && npm ci --no-audit --no-fund --loglevel=error)
  cp bench/package-lock.json "$stamp"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillmar-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Placement: the client on the last allowed CPU, every server on the rest, so
# a round trip always crosses CPUs (a server that shares the client's CPU
# would measure the scheduler, not the server).
client_pin=()
server_pin=()
placement="no pinning"
if [[ $PIN == 1 ]]; then
  cpus=()
  IFS=, read -ra parts <<<"$(taskset -pc $$ | sed 's/.*: //')"
  for p in "${parts[@]}"; do
    if [[ $p == *-* ]]; then
      for ((c = ${p%-*}; c <= ${p#*-}; c++)); do cpus+=("$c"); done
    else
      cpus+=("$p")
    fi
  done
  if ((${#cpus[@]} >= 4)); then
    last=${cpus[-1]}
    rest=$(IFS=,; echo "${cpus[*]:0:${#cpus[@]}-1}")
    client_pin=(taskset -c "$last")
    server_pin=(taskset -c "$rest")
    placement="client on CPU $last, servers on the other $((${#cpus[@]} - 1))"
  fi
fi

results=$tmp/results
: >"$results"

# run LABEL ROUND COMMAND...: one client run against one server process.
run() {
  local label=$1 round=$2
  shift 2
  echo "bench: round $round/$ROUNDS: $label" >&2
  if ! "${client_pin[@]}" "$CLIENT" --label "$label" --stderr "$tmp/$label.$round.stderr" \
      --warmup "$WARMUP" --latency "$LATENCY" --requests "$REQUESTS" --window "$WINDOW" --deadline 300 \
      -- "${server_pin[@]}" "$@" >>"$results"; then
    echo "bench: the $label run failed" >&2
    if [[ -s $tmp/$label.$round.stderr ]]; then
      echo "bench: the end of the $label server's standard error:" >&2
      tail -n 5 "$tmp/$label.$round.stderr" >&2
    fi
    exit 1
  fi
}

for ((round = 1; round <= ROUNDS; round++)); do
  run floor "$round" "$FLOOR"
  run node "$round" node bench/node-server.mjs
  home=$tmp/home.$round
  mkdir -p "$home"
  run helper "$round" env -u QUILLMAR_SENTRY_DSN -u QUILLMAR_ACP_NAV_DB_PATH -u TLS_CERT -u TLS_KEY \
    HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state" \
    "$HELPER"
done

# Each figure is the median over the rounds.
awk -v rounds="$ROUNDS" -v requests="$REQUESTS" -v latency="$LATENCY" -v window="$WINDOW" \
    -v placement="$placement" -v nproc="$(nproc)" '
function median(label, col,    n, i, j, t, a) {
  n = 0
  for (i = 1; i <= count[label]; i++) a[++n] = v[label, i, col]
  for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
$1 == "RESULT" {
  label = $2
  count[label]++
  for (c = 3; c <= NF; c++) v[label, count[label], c - 2] = $c
}
END {
  printf "\nquillmar/hello round trips over stdio pipes: median of %d round(s); nproc %d; %s\n", rounds, nproc, placement
  printf "latency: %d sequential requests; throughput: %d requests each at 1 and at %d in flight\n\n", latency, requests, window
  printf "%-8s %11s %11s %11s %12s %12s %12s %12s %9s\n", "server", "seq median", "seq p99", "seq mean", "req/s", "req/s", "server CPU", "server CPU", "peak RSS"
  printf "%-8s %11s %11s %11s %12s %12s %12s %12s %9s\n", "", "(us)", "(us)", "(us)", "1 in flight", window " in flight", "us/req @1", "us/req @" window, "(MiB)"
  split("floor node helper", order, " ")
  for (k = 1; k <= 3; k++) {
    l = order[k]
    if (!count[l]) continue
    printf "%-8s %11.1f %11.1f %11.1f %12.0f %12.0f %12.1f %12.1f %9.1f\n", l, median(l, 1), median(l, 2), median(l, 3),
      median(l, 4), median(l, 5), median(l, 6), median(l, 7), median(l, 8)
  }
  tput = median("helper", 5) / median("node", 5)
  lat = median("helper", 1) / median("floor", 1)
  printf "\nhelper / node throughput at %d in flight: %.2fx (target: at least 3x) %s\n", window, tput, (tput >= 3 ? "met" : "MISSED")
  printf "helper / floor sequential median:        %.2fx (target: at most 2x) %s\n", lat, (lat <= 2 ? "met" : "MISSED")
}' "$results"
