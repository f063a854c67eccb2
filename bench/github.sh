#!/usr/bin/env bash
# "quillmar/github/worktreeStatuses" over many worktrees, cold (gh and one
# GraphQL list query per repository, against a loopback stand-in on an
# Enterprise host) and warm (lists cached), beside the git and gh commands it
# runs, one after another.
#
#   bash bench/github.sh
#
# Knobs (environment): BENCH_GH_REPOS (5), BENCH_GH_WORKTREES (10 per
# repository), BENCH_GH_RUNS (7; each figure is their median),
# BENCH_REBUILD=1 rebuilds the release helper first.
set -euo pipefail
cd "$(dirname "$0")/.."

REPOS=${BENCH_GH_REPOS:-5}
WORKTREES=${BENCH_GH_WORKTREES:-10}
RUNS=${BENCH_GH_RUNS:-7}
for v in REPOS WORKTREES RUNS; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || { echo "bench: BENCH_GH_$v must be a positive whole number" >&2; exit 2; }
done
((WORKTREES <= 100)) || { echo "bench: BENCH_GH_WORKTREES must be at most 100" >&2; exit 2; }

HELPER=build/release/quillmar-helper
if [[ ! -x $HELPER || ${BENCH_REBUILD:-0} == 1 ]]; then
  cmake --preset release >/dev/null
  if ! out=$(cmake --build --preset release --target quillmar-helper 2>&1); then
    echo "$out" >&2
    exit 1
  fi
fi
command -v gh >/dev/null || { echo "bench: gh is missing (bash scripts/setup.sh installs it)" >&2; exit 1; }

stamp=bench/node_modules/.quillmar-lock
if [[ ! -f "$stamp" ]] || ! cmp -s bench/package-lock.json "$stamp"; then
  (cd bench && npm ci --no-audit --no-fund --loglevel=error)
  cp bench/package-lock.json "$stamp"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quillmar-bench-github.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
node bench/github.mjs --helper "$PWD/$HELPER" --dir "$tmp" --repos "$REPOS" --worktrees "$WORKTREES" --runs "$RUNS"
