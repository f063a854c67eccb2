#!/usr/bin/env bash
# Whole-process benchmarks over standard input and output, side by side
# against three servers: the helper, a Node server on vscode-jsonrpc, and a
# bare C floor. Builds what it needs, installs the Node server's package with
# npm ci, and prints two sections, each a table and its target ratios:
#   roundtrip  "quillmar/hello" round trips on one running process;
#   startup    a fresh process per measurement: exec to the reply of
#              "quillmar/hello", exec to the reply of "initialize" (the
#              helper's database already on disk), idle memory after it;
#   terminal   64 MiB of remote terminal output reaching an app client, against
#              a bare C program reading the same command on a pseudo-terminal;
#              and the session event log's publish against the hub's delivery
#              (Google Benchmark).
#
#   navlist    "quillmar/acpNav/list" round trips over a database of 200
#              projects and 5,000 conversations, against the sqlite3 tool
#              printing the two listing queries as JSON.
#   terminal   64 MiB of remote-terminal output and the session event log.
#   remote     "quillmar/hello" from a paired phone over wss (local CA)
#              against the app's stdio connection, on one helper process
#              (BENCH_REMOTE_REQUESTS, BENCH_REMOTE_WARMUP).
#   relay      a C agent's stamped "agent_message_chunk" updates relayed to
#              the client by the helper, by a Node relay on the ACP SDK and
#              vscode-jsonrpc, and by a bare C floor: burst throughput, added
#              latency at one update per interval, peak RSS
#              (BENCH_RELAY_BURST, BENCH_RELAY_WARMUP, BENCH_RELAY_LATENCY,
#              BENCH_RELAY_INTERVAL_US, BENCH_RELAY_ROUNDS).
#
#   bash bench/run.sh [all|roundtrip|startup|navlist|terminal|remote|relay]      (default: all)
#
# Knobs (environment): BENCH_ROUNDS (3), BENCH_REQUESTS (100000),
# BENCH_LATENCY (20000), BENCH_WARMUP (5000), BENCH_WINDOW (64),
# BENCH_STARTS (30), BENCH_RSS_STARTS (5), BENCH_IDLE_MS (1000),
# BENCH_PIN (1: client on one CPU, servers on the others; 0: no pinning),
# BENCH_NAVLIST_REQUESTS (200), BENCH_TERM_ROUNDS (5).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib/packages.sh

SECTION=${1:-all}
case $SECTION in
  all | roundtrip | startup | navlist | terminal | remote | relay) ;;
  *) echo "usage: bash bench/run.sh [all|roundtrip|startup|navlist|terminal|remote|relay]" >&2; exit 2 ;;
esac

ROUNDS=${BENCH_ROUNDS:-3}
REQUESTS=${BENCH_REQUESTS:-100000}
LATENCY=${BENCH_LATENCY:-20000}
WARMUP=${BENCH_WARMUP:-5000}
WINDOW=${BENCH_WINDOW:-64}
PIN=${BENCH_PIN:-1}
STARTS=${BENCH_STARTS:-30}
RSS_STARTS=${BENCH_RSS_STARTS:-5}
IDLE_MS=${BENCH_IDLE_MS:-1000}
NAVLIST_REQUESTS=${BENCH_NAVLIST_REQUESTS:-200}
TERM_ROUNDS=${BENCH_TERM_ROUNDS:-5}
RELAY_BURST=${BENCH_RELAY_BURST:-100000}
RELAY_WARMUP=${BENCH_RELAY_WARMUP:-10000}
RELAY_LATENCY=${BENCH_RELAY_LATENCY:-2000}
RELAY_INTERVAL_US=${BENCH_RELAY_INTERVAL_US:-1000}
RELAY_ROUNDS=${BENCH_RELAY_ROUNDS:-3}

for v in ROUNDS REQUESTS LATENCY WARMUP WINDOW STARTS RSS_STARTS IDLE_MS NAVLIST_REQUESTS TERM_ROUNDS \
  RELAY_BURST RELAY_WARMUP RELAY_LATENCY RELAY_INTERVAL_US RELAY_ROUNDS; do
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
bench_packages

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillmar-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Placement: the client on the last allowed CPU, every server on the rest, so
# a round trip always crosses CPUs (a server that shares the client's CPU
# would measure the scheduler, not the server).
client_pin=()
server_pin=()
startup_pin=()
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
    # Start-up runs exec the server directly (a taskset in front would add an
    # exec of its own to every start): the client places it instead.
    startup_pin=(--client-cpus "$last" --server-cpus "$rest")
    placement="client on CPU $last, servers on the other $((${#cpus[@]} - 1))"
  fi
fi

# fresh_env HOME: sets henv to the env command every helper runs under: a
# fresh home with the XDG folders in it, and nothing inherited that would
# change what the helper does.
fresh_env() {
  mkdir -p "$1"
  henv=(env -u QUILLMAR_SENTRY_DSN -u QUILLMAR_ACP_NAV_DB_PATH -u TLS_CERT -u TLS_KEY
    HOME="$1" XDG_CONFIG_HOME="$1/config" XDG_CACHE_HOME="$1/cache" XDG_STATE_HOME="$1/state")
}

# failed LABEL STDERR: reports a failed run and ends the script.
failed() {
  echo "bench: the $1 run failed" >&2
  if [[ -s $2 ]]; then
    echo "bench: the end of the $1 server's standard error:" >&2
    tail -n 5 "$2" >&2
  fi
  exit 1
}

# ---- Round trips on one running process ------------------------------------

roundtrip() {
  local results=$tmp/results
  : >"$results"

  # run LABEL ROUND COMMAND...: one client run against one server process.
  run() {
    local label=$1 round=$2
    shift 2
    echo "bench: round $round/$ROUNDS: $label" >&2
    "${client_pin[@]}" "$CLIENT" --label "$label" --stderr "$tmp/$label.$round.stderr" \
      --warmup "$WARMUP" --latency "$LATENCY" --requests "$REQUESTS" --window "$WINDOW" --deadline 300 \
      -- "${server_pin[@]}" "$@" >>"$results" || failed "$label" "$tmp/$label.$round.stderr"
  }

  for ((round = 1; round <= ROUNDS; round++)); do
    run floor "$round" "$FLOOR"
    run node "$round" node bench/node-server.mjs
    fresh_env "$tmp/home.$round"
    run helper "$round" "${henv[@]}" "$HELPER"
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
    cpu1 = median("helper", 6) / median("floor", 6)
    cpuw = median("helper", 7)
    printf "\nhelper / node throughput at %d in flight: %.2fx (target: at least 8x) %s\n", window, tput, (tput >= 8 ? "met" : "MISSED")
    printf "helper server CPU at %d in flight:        %.1f us/req (target: at most 12 us) %s\n", window, cpuw, (cpuw <= 12 ? "met" : "MISSED")
    printf "helper / floor sequential median:        %.2fx (target: at most 1.5x) %s\n", lat, (lat <= 1.5 ? "met" : "MISSED")
    printf "helper / floor server CPU at 1 in flight: %.2fx (target: at most 2x) %s\n", cpu1, (cpu1 <= 2 ? "met" : "MISSED")
  }' "$results"
}

# ---- Start-up and idle memory -----------------------------------------------

startup() {
  local results=$tmp/startup
  : >"$results"

  # start LABEL MODE [CLIENT FLAGS...] -- COMMAND...: one series of fresh
  # starts, in a home of its own that no other series touches. The client
  # runs in that environment and execs the server itself, so no wrapper's
  # exec lands inside the timed span.
  start() {
    local label=$1 mode=$2
    shift 2
    local home=$tmp/start.$label.$mode
    local rss=0
    [[ $mode == initialize ]] && rss=$RSS_STARTS
    echo "bench: start-up: $label, $mode ($STARTS starts)" >&2
    fresh_env "$home"
    "${henv[@]}" "$CLIENT" --startup "$mode" --label "$label" --stderr "$home.stderr" \
      --starts "$STARTS" --rss-starts "$rss" --idle-ms "$IDLE_MS" "${startup_pin[@]}" "$@" >>"$results" ||
      failed "$label" "$home.stderr"
  }

  for mode in hello initialize; do
    start floor "$mode" -- "$FLOOR"
    start node "$mode" -- node bench/node-server.mjs
    if [[ $mode == initialize ]]; then
      # The first, untimed start creates the database that the timed ones
      # then open and migrate (with nothing left to apply).
      start helper "$mode" --expect-file "$tmp/start.helper.$mode/cache/quillmar/acp-nav-v1.db" -- "$HELPER"
    else
      start helper "$mode" -- "$HELPER"
    fi
  done

  awk -v starts="$STARTS" -v rss_starts="$RSS_STARTS" -v idle="$IDLE_MS" -v placement="$placement" -v nproc="$(nproc)" '
  $1 == "STARTUP" {
    k = $2 SUBSEP $3
    n[k] = $4; med[k] = $5 / 1000; p90[k] = $6 / 1000; min[k] = $7 / 1000
    rss[k] = $9; anon[k] = $10; threads[k] = $12
  }
  function ratio(a, b) { return b > 0 ? a / b : 0 }
  END {
    printf "\nstart-up: a fresh process per start, timed from just before the spawn to the read that completes the reply\n"
    printf "%d timed starts per series after one untimed one; idle memory %d ms after the initialize reply, median of %d starts\n", starts, idle, rss_starts
    printf "nproc %d; %s\n\n", nproc, placement
    printf "%-8s %-11s %11s %11s %11s %11s %11s %8s\n", "server", "request", "median", "p90", "min", "idle RSS", "of it anon", "threads"
    printf "%-8s %-11s %11s %11s %11s %11s %11s %8s\n", "", "", "(ms)", "(ms)", "(ms)", "(MiB)", "(MiB)", ""
    split("hello initialize", modes, " ")
    split("floor node helper", order, " ")
    for (m = 1; m <= 2; m++) for (o = 1; o <= 3; o++) {
      k = order[o] SUBSEP modes[m]
      if (!(k in n)) continue
      if (modes[m] == "initialize")
        printf "%-8s %-11s %11.2f %11.2f %11.2f %11.1f %11.1f %8d\n", order[o], modes[m], med[k], p90[k], min[k], rss[k], anon[k], threads[k]
      else
        printf "%-8s %-11s %11.2f %11.2f %11.2f %11s %11s %8s\n", order[o], modes[m], med[k], p90[k], min[k], "-", "-", "-"
    }
    printf "\n"
    # The helper / floor bound per request: hello, initialize.
    split("4 5", bound, " ")
    for (m = 1; m <= 2; m++) {
      h = "helper" SUBSEP modes[m]; f = "floor" SUBSEP modes[m]; j = "node" SUBSEP modes[m]
      vf = ratio(med[h], med[f]); vn = ratio(med[j], med[h])
      printf "%-10s exec to reply, helper / floor (median): %6.2fx (p90 %5.2fx) (target: at most %dx) %s\n", modes[m], vf,
        ratio(p90[h], p90[f]), bound[m], (vf <= bound[m] ? "met" : "MISSED")
      printf "%-10s exec to reply, node / helper (median):  %6.2fx (p90 %5.2fx) (target: at least 5x) %s\n", modes[m], vn,
        ratio(p90[j], p90[h]), (vn >= 5 ? "met" : "MISSED")
    }
    h = "helper" SUBSEP "initialize"; j = "node" SUBSEP "initialize"
    printf "idle RSS after initialize, helper:        %6.1f MiB (node: %.1f MiB, %.1fx the helper) (target: at most 16 MiB, file-backed pages included; goal 12 MiB) %s\n",
      rss[h], rss[j], ratio(rss[j], rss[h]), (rss[h] <= 12 ? "met, goal too" : rss[h] <= 16 ? "met" : "MISSED")
  }' "$results"
}

# ---- The navigation listing at size ------------------------------------------

navlist() {
  echo "bench: navlist: building the database" >&2
  mkdir -p "$tmp/navlist"
  "${client_pin[@]}" node bench/navlist.mjs "$HELPER" "$tmp/navlist" "$NAVLIST_REQUESTS"
}

# ---- Remote terminal output and the session event log ------------------------

terminal() {
  local cmd='head -c 64M /dev/zero | tr "\0" x' bytes=67108864 results=$tmp/terminal
  : >"$results"
  for ((round = 1; round <= TERM_ROUNDS; round++)); do
    echo "bench: terminal round $round/$TERM_ROUNDS" >&2
    "${server_pin[@]}" build/release/bench/quillmar-bench-terminal-floor "$cmd" >>"$results" ||
      failed terminal-floor /dev/null
    fresh_env "$tmp/term.$round"
    "${client_pin[@]}" build/release/bench/quillmar-bench-terminal --command "$cmd" --expect "$bytes" -- \
      "${server_pin[@]}" "${henv[@]}" SHELL=/bin/sh "$HELPER" >>"$results" 2>"$tmp/term.$round.stderr" ||
      failed terminal "$tmp/term.$round.stderr"
  done
  awk -v rounds="$TERM_ROUNDS" -v placement="$placement" '
  function median(a, n,    i, j, t) {
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  $1 == "TERMFLOOR" { f[++nf] = $3 / 1e6 }
  $1 == "TERMINAL" { h[++nh] = $3 / 1e6; w[nh] = $4 }
  END {
    mf = median(f, nf); mh = median(h, nh); mw = median(w, nh)
    printf "\n64 MiB of terminal output (head -c 64M /dev/zero | tr \"\\0\" x): median of %d round(s); %s\n\n", rounds, placement
    printf "%-8s %12s %12s %14s\n", "", "time (ms)", "MiB/s", "notifications"
    printf "%-8s %12.1f %12.1f %14s\n", "floor", mf, 64000 / mf, "-"
    printf "%-8s %12.1f %12.1f %14d\n", "helper", mh, 64000 / mh, mw
    r = mh / mf
    printf "\nhelper (to the app as didWrite) / floor (read on the pseudo-terminal): %.2fx (target: at most 2x) %s\n", r, (r <= 2 ? "met" : "MISSED")
  }' "$results"

  echo "bench: session event log (Google Benchmark)" >&2
  build/release/bench/quillmar-bench-session-log --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=csv 2>/dev/null >"$tmp/sessionlog.csv" || failed session-log /dev/null
  awk -F, '
  /_median"?,/ {
    name = $1; gsub(/"/, "", name); sub(/_median$/, "", name)
    t[name] = $3
  }
  END {
    printf "\nsession event log: Publish against Hub::NotifyAll of the same envelope (median of 5 repetitions, ns per call)\n\n"
    printf "%-8s %12s %14s %8s\n", "phones", "Publish", "NotifyAll", "ratio"
    split("0 4", ph, " ")
    for (k = 1; k <= 2; k++) {
      p = t["BM_Publish/" ph[k]]; n = t["BM_NotifyAll/" ph[k]]
      r = n > 0 ? p / n : 0
      printf "%-8s %12.0f %14.0f %7.2fx (target: at most 1.5x) %s\n", ph[k], p, n, r, (r <= 1.5 ? "met" : "MISSED")
    }
  }' "$tmp/sessionlog.csv"
}

# ---- Agent updates relayed to the app -----------------------------------------

relay() {
  local agent=$PWD/build/release/bench/quillmar-bench-relay-agent results=$tmp/relay
  local client=build/release/bench/quillmar-bench-relay-client
  : >"$results"
  mkdir -p "$tmp/relay-cwd"

  # one KIND ROUND COMMAND...: one client run against one relay process.
  one() {
    local kind=$1 round=$2
    shift 2
    echo "bench: relay round $round/$RELAY_ROUNDS: $kind" >&2
    "${client_pin[@]}" "$client" --kind "$kind" --label "$kind" --agent "$agent" --cwd "$tmp/relay-cwd" \
      --warmup "$RELAY_WARMUP" --burst "$RELAY_BURST" --latency "$RELAY_LATENCY" --interval-us "$RELAY_INTERVAL_US" \
      -- "${server_pin[@]}" "$@" >>"$results" 2>"$tmp/relay.$kind.$round.stderr" ||
      failed "relay $kind" "$tmp/relay.$kind.$round.stderr"
  }

  for ((round = 1; round <= RELAY_ROUNDS; round++)); do
    one floor "$round" build/release/bench/quillmar-bench-relay-floor "$agent"
    one node "$round" node bench/relay-node.mjs "$agent"
    fresh_env "$tmp/relay-home.$round"
    one helper "$round" "${henv[@]}" "$HELPER"
  done

  awk -v rounds="$RELAY_ROUNDS" -v burst="$RELAY_BURST" -v lat="$RELAY_LATENCY" -v iv="$RELAY_INTERVAL_US" \
      -v placement="$placement" '
  function median(label, col,    n, i, j, t, a) {
    n = 0
    for (i = 1; i <= count[label]; i++) a[++n] = v[label, i, col]
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  $1 == "RELAY" {
    label = $2
    count[label]++
    for (c = 3; c <= NF; c++) v[label, count[label], c - 2] = $c
  }
  END {
    printf "\nagent_message_chunk updates from a C agent to the client: median of %d round(s); %s\n", rounds, placement
    printf "burst: %d updates; latency: %d updates, one per %d us, from the agent'"'"'s stamp to the client'"'"'s read\n\n", burst, lat, iv
    printf "%-8s %14s %10s %10s %14s\n", "relay", "burst", "p50", "p99", "peak RSS"
    printf "%-8s %14s %10s %10s %14s\n", "", "(updates/s)", "(us)", "(us)", "(MiB, relay)"
    split("floor node helper", order, " ")
    for (k = 1; k <= 3; k++) {
      l = order[k]
      if (!count[l]) continue
      printf "%-8s %14.0f %10.1f %10.1f %14.1f\n", l, median(l, 1), median(l, 2), median(l, 3), median(l, 4)
    }
    h = median("helper", 1); n = median("node", 1)
    tput = n > 0 ? h / n : 0
    lr = median("floor", 2) > 0 ? median("helper", 2) / median("floor", 2) : 0
    l99 = median("floor", 3) > 0 ? median("helper", 3) / median("floor", 3) : 0
    printf "\nhelper / node burst throughput: %.2fx (anchor)\n", tput
    printf "helper burst throughput:        %.0f updates/s (target: at least 150000) %s\n", h, (h >= 150000 ? "met" : "MISSED")
    printf "helper / floor p50 latency:     %.2fx (target: at most 1.5x) %s\n", lr, (lr <= 1.5 ? "met" : "MISSED")
    printf "helper / floor p99 latency:     %.2fx (target: at most 5x) %s\n", l99, (l99 <= 5 ? "met" : "MISSED")
    printf "helper peak RSS:                %.1f MiB (target: at most the idle RSS after initialize of the startup section + 16 MiB)\n", median("helper", 4)
  }' "$results"
}

if [[ $SECTION == all || $SECTION == roundtrip ]]; then roundtrip; fi
if [[ $SECTION == all || $SECTION == startup ]]; then startup; fi
if [[ $SECTION == all || $SECTION == navlist ]]; then navlist; fi
if [[ $SECTION == all || $SECTION == terminal ]]; then terminal; fi
if [[ $SECTION == all || $SECTION == remote ]]; then
  printf "\n"
  "${client_pin[@]}" node bench/remote-bench.mjs "$HELPER"
fi
if [[ $SECTION == all || $SECTION == relay ]]; then relay; fi
