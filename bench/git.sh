#!/usr/bin/env bash
# The git methods on a large repository, side by side with the git commands
# they stand for: status, a whole diff manifest, and every chunk of one large
# file's patch (with the helper's peak memory during that read).
#
#   bash bench/git.sh          # status, manifest and chunks
#   bash bench/git.sh soak     # status on a clean tree, then after rewrites
#
# The soak generates its own repository (BENCH_GIT_SOAK_REPO, default
# build/bench-git-soak; BENCH_GIT_SOAK_FILES 20000 tracked files), rewrites
# BENCH_GIT_SOAK_REWRITE (8000) of them with the same bytes in each of
# BENCH_GIT_SOAK_ROUNDS (5) rounds and times the status calls after each.
# BENCH_GIT_HELPER runs another helper binary (a "before" build) instead of
# the one built here.
#
# Knobs (environment): BENCH_GIT_REPO (where the generated repository is
# kept between runs; default build/bench-git-repo), BENCH_GIT_FILES (100000
# tracked files), BENCH_GIT_MODIFIED (2000), BENCH_GIT_UNTRACKED (200),
# BENCH_GIT_BIG_LINES (100000 changed lines in one file), BENCH_GIT_RUNS (11
# timed runs per figure; each figure is their median).
set -euo pipefail
cd "$(dirname "$0")/.."

REPO=${BENCH_GIT_REPO:-build/bench-git-repo}
FILES=${BENCH_GIT_FILES:-100000}
MODIFIED=${BENCH_GIT_MODIFIED:-2000}
UNTRACKED=${BENCH_GIT_UNTRACKED:-200}
BIG_LINES=${BENCH_GIT_BIG_LINES:-100000}
RUNS=${BENCH_GIT_RUNS:-11}
MODE=${1:-main}
[[ $MODE == main || $MODE == soak ]] || { echo "bench: unknown mode $MODE (main or soak)" >&2; exit 2; }
SOAK_REPO=${BENCH_GIT_SOAK_REPO:-build/bench-git-soak}
SOAK_FILES=${BENCH_GIT_SOAK_FILES:-20000}
SOAK_REWRITE=${BENCH_GIT_SOAK_REWRITE:-8000}
SOAK_ROUNDS=${BENCH_GIT_SOAK_ROUNDS:-5}
for v in FILES MODIFIED UNTRACKED BIG_LINES RUNS SOAK_FILES SOAK_REWRITE SOAK_ROUNDS; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "bench: BENCH_GIT_$v must be a positive whole number" >&2; exit 2; }
done
((MODIFIED <= FILES)) || { echo "bench: BENCH_GIT_MODIFIED must be at most BENCH_GIT_FILES" >&2; exit 2; }
((SOAK_REWRITE <= SOAK_FILES)) || { echo "bench: BENCH_GIT_SOAK_REWRITE must be at most BENCH_GIT_SOAK_FILES" >&2; exit 2; }

# The optimised helper.
cmake --preset release >/dev/null
if ! out=$(cmake --build --preset release --target quillmar-helper 2>&1); then
  echo "$out" >&2
  exit 1
fi
HELPER=${BENCH_GIT_HELPER:-build/release/quillmar-helper}
[[ -x $HELPER ]] || { echo "bench: no helper at $HELPER" >&2; exit 2; }

# The client's JSON-RPC package, pinned by the committed lock file.
stamp=bench/node_modules/.quillmar-lock
if [[ ! -f "$stamp" ]] || ! cmp -s bench/package-lock.json "$stamp"; then
  (cd bench && npm ci --no-audit --no-fund --loglevel=error)
  cp bench/package-lock.json "$stamp"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillmar-bench-git.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home"
export HOME=$tmp/home GIT_CONFIG_NOSYSTEM=1
git_() { git -c user.name=Bench -c user.email=bench@example.com "$@"; }

henv=(env -u QUILLMAR_SENTRY_DSN HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config"
  XDG_CACHE_HOME="$tmp/home/cache" XDG_STATE_HOME="$tmp/home/state" GIT_CONFIG_NOSYSTEM=1)

# Makes dir a repository filled by the function fill (run inside it) unless
# its stamp already says want: made once and kept between runs.
ensure_repo() {
  local dir=$1 want=$2 fill=$3
  if [[ -f $dir/.bench-stamp ]] && [[ $(cat "$dir/.bench-stamp") == "$want" ]]; then return; fi
  echo "bench: generating $dir ($want)" >&2
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && git_ init -q -b main && "$fill")
  echo "$want" >"$dir/.bench-stamp"
  echo ".bench-stamp" >>"$dir/.git/info/exclude"
}

# The soak's: SOAK_FILES small files in folders of 100, committed, the
# index's stat data fresh at every start.
fill_soak() {
  awk -v files="$SOAK_FILES" 'BEGIN {
    for (i = 0; i < files; i++) {
      d = sprintf("d%04d", int(i / 100))
      if (i % 100 == 0) system("mkdir -p " d)
      f = sprintf("%s/f%06d.txt", d, i)
      printf "file %d line 1\nfile %d line 2\nfile %d line 3\n", i, i, i > f
      close(f)
    }
  }'
  git_ add -A
  git_ commit -q -m base
}
if [[ $MODE == soak ]]; then
  ensure_repo "$SOAK_REPO" "files=$SOAK_FILES" fill_soak
  git -C "$SOAK_REPO" update-index -q --refresh || true
  "${henv[@]}" node bench/git-bench.mjs --helper "$HELPER" --repo "$(cd "$SOAK_REPO" && pwd)" --soak \
    --rewrite "$SOAK_REWRITE" --rounds "$SOAK_ROUNDS" --runs "$RUNS"
  exit
fi

# The repository: FILES tracked files in folders of 100, one of them the big
# file; MODIFIED of them changed, UNTRACKED new text files, and every line of
# the big file changed.
fill_main() {
  awk -v files="$FILES" -v lines="$BIG_LINES" 'BEGIN {
    for (i = 1; i < files; i++) {
      d = sprintf("d%04d", int(i / 100))
      if (i % 100 == 0 || i == 1) system("mkdir -p " d)
      f = sprintf("%s/f%06d.txt", d, i)
      printf "file %d line 1\nfile %d line 2\nfile %d line 3\n", i, i, i > f
      close(f)
    }
    for (i = 1; i <= lines; i++) printf "original line %07d of the big file, long enough to matter\n", i > "big.txt"
    close("big.txt")
  }'
  git_ add -A
  git_ commit -q -m base
  git ls-files -- 'd*' | awk -v n="$MODIFIED" 'NR <= n' | while read -r f; do echo "changed" >>"$f"; done
  for ((i = 1; i <= UNTRACKED; i++)); do printf 'new %d\nsecond\nthird\n' "$i" >"new-$i.txt"; done
  awk -v lines="$BIG_LINES" 'BEGIN {
    for (i = 1; i <= lines; i++) printf "changed line %07d of the big file, long enough to matter\n", i > "big.txt"
  }'
  git update-index -q --refresh || true
}
ensure_repo "$REPO" "files=$FILES modified=$MODIFIED untracked=$UNTRACKED big=$BIG_LINES" fill_main

"${henv[@]}" node bench/git-bench.mjs --helper "$HELPER" --repo "$(cd "$REPO" && pwd)" --file big.txt --runs "$RUNS"
