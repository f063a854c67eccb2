#!/usr/bin/env bash
# Model download throughput: the helper's downloadModel against curl -o of
# the same file from the same loopback stand-in hub (bench/model_hub.cpp, on
# the project's HTTP server layer), into the same folder, alternating, the
# median of BENCH_DL_ROUNDS (5). Then transfers interrupted at half and
# resumed: the bytes the hub served for each, the SHA-256 of the result, and
# the resumed throughput against curl -C -, alternating, the median of
# BENCH_DL_ROUNDS each.
#
#   bash bench/download.sh
#
# Knobs: BENCH_DL_BYTES (2147483648), BENCH_DL_ROUNDS (5).
set -euo pipefail
cd "$(dirname "$0")/.."

BYTES=${BENCH_DL_BYTES:-2147483648}
ROUNDS=${BENCH_DL_ROUNDS:-5}
REPO=bench/weights

cmake --preset release >/dev/null
if ! out=$(cmake --build --preset release 2>&1); then
  echo "$out" >&2
  exit 1
fi
HELPER=$PWD/build/release/quillmar-helper
HUB=$PWD/build/release/bench/quillmar-bench-model-hub
stamp=bench/node_modules/.quillmar-lock
if [[ ! -f "$stamp" ]] || ! cmp -s bench/package-lock.json "$stamp"; then
  (cd bench && npm ci --no-audit --no-fund --loglevel=error)
  cp bench/package-lock.json "$stamp"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillmar-dl.XXXXXX")
hub_pid=
cleanup() {
  local rc=$?
  if [[ -n $hub_pid ]]; then
    kill "$hub_pid" 2>/dev/null || true
    wait "$hub_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT

# Incompressible weights, made once.
head -c "$BYTES" < <(openssl enc -aes-128-ctr -pass pass:quillmar -nosalt -pbkdf2 -in /dev/zero 2>/dev/null) >"$tmp/weights"
want=$(sha256sum "$tmp/weights" | cut -d' ' -f1)

"$HUB" "$tmp/weights" "$REPO" >"$tmp/port" 2>"$tmp/hub.log" &
hub_pid=$!
for _ in $(seq 100); do [[ -s $tmp/port ]] && break; sleep 0.05; done
URL="http://127.0.0.1:$(head -1 "$tmp/port")"
FILE_URL="$URL/$REPO/resolve/main/model.safetensors"

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mibs() { awk -v b="$BYTES" -v s="$1" -v f="${2:-1}" 'BEGIN {printf "%.0f", b * f / s / 1048576}'; }

helper_s=() curl_s=()
for r in $(seq "$ROUNDS"); do
  rm -rf "$tmp/models"
  mkdir -p "$tmp/models"
  s=$(node bench/download-client.mjs full "$HELPER" "$URL" "$tmp/models" "$REPO" | sed 's/.*"seconds":\([0-9.e-]*\).*/\1/')
  helper_s+=("$s")
  [[ $r == 1 ]] && got=$(sha256sum "$tmp/models/$REPO/model.safetensors" | cut -d' ' -f1)
  rm -rf "$tmp/models"
  mkdir -p "$tmp/models/$REPO"
  s=$(curl -sS -o "$tmp/models/$REPO/model.safetensors" -w '%{time_total}' "$FILE_URL")
  curl_s+=("$s")
done
rm -rf "$tmp/models"
h=$(printf '%s\n' "${helper_s[@]}" | median)
c=$(printf '%s\n' "${curl_s[@]}" | median)

echo "== Model download: $BYTES bytes from a loopback hub, median of $ROUNDS (alternating) =="
printf '%-8s %10s %10s   %s\n' who seconds MiB/s rounds
printf '%-8s %10.3f %10s   %s\n' helper "$h" "$(mibs "$h")" "${helper_s[*]}"
printf '%-8s %10.3f %10s   %s\n' curl "$c" "$(mibs "$c")" "${curl_s[*]}"
awk -v h="$h" -v c="$c" 'BEGIN {r = c / h; printf "throughput helper/curl: %.2f (target >= 0.90) %s\n", r, (r >= 0.9 ? "MET" : "MISSED")}'
[[ $got == "$want" ]] && echo "sha256 of the helper's copy matches" || { echo "sha256 MISMATCH"; exit 1; }

echo "== Interrupted at half, then resumed: median of $ROUNDS (alternating) =="
# Each helper round downloads until its partial copy holds half the weights,
# cancels, and times the second downloadModel; each curl round starts from
# the first half of the weights and times curl -C -.
half=$((BYTES / 2))
helper_r=() curl_r=() kept_all=()
for r in $(seq "$ROUNDS"); do
  rm -rf "$tmp/models"
  mkdir -p "$tmp/models"
  : >"$tmp/hub.log"
  res=$(node bench/download-client.mjs resume "$HELPER" "$URL" "$tmp/models" "$REPO" "$BYTES")
  kept=$(sed 's/.*"kept":\([0-9]*\).*/\1/' <<<"$res")
  hs=$(sed 's/.*"seconds":\([0-9.e-]*\).*/\1/' <<<"$res")
  served=$(grep -a 'served model.safetensors 206' "$tmp/hub.log" | awk '{print $4}' | tail -1)
  if [[ $served != $((BYTES - kept)) ]]; then
    echo "round $r: EXTRA BYTES SERVED (kept $kept, served $served with 206)"
    exit 1
  fi
  if [[ $r == 1 ]]; then
    gotr=$(sha256sum "$tmp/models/$REPO/model.safetensors" | cut -d' ' -f1)
    [[ $gotr == "$want" ]] || { echo "sha256 MISMATCH (resumed)"; exit 1; }
  fi
  helper_r+=("$(awk -v b=$((BYTES - kept)) -v s="$hs" 'BEGIN {printf "%.1f", b / s / 1048576}')")
  kept_all+=("$kept")
  rm -rf "$tmp/models"
  mkdir -p "$tmp/models/$REPO"
  head -c "$half" "$tmp/weights" >"$tmp/models/$REPO/model.safetensors"
  cs=$(curl -sS -C - -o "$tmp/models/$REPO/model.safetensors" -w '%{time_total}' "$FILE_URL")
  if [[ $r == 1 ]]; then
    gotc=$(sha256sum "$tmp/models/$REPO/model.safetensors" | cut -d' ' -f1)
    [[ $gotc == "$want" ]] || echo "curl's resumed copy differs"
  fi
  curl_r+=("$(awk -v b=$((BYTES - half)) -v s="$cs" 'BEGIN {printf "%.1f", b / s / 1048576}')")
done
rm -rf "$tmp/models"
hr=$(printf '%s\n' "${helper_r[@]}" | median)
cr=$(printf '%s\n' "${curl_r[@]}" | median)
echo "every helper round: the hub served with 206 exactly the bytes missing from the partial copy (kept: ${kept_all[*]})"
echo "sha256 of the first round's resumed copy matches"
printf '%-8s %10s   %s\n' who MiB/s "rounds (MiB/s)"
printf '%-8s %10s   %s\n' helper "$hr" "${helper_r[*]}"
printf '%-8s %10s   %s\n' "curl -C -" "$cr" "${curl_r[*]}"
awk -v h="$hr" -v c="$cr" 'BEGIN {r = h / c; printf "resumed throughput helper/curl: %.2f (target >= 0.90) %s\n", r, (r >= 0.9 ? "MET" : "MISSED")}'
