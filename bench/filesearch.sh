#!/usr/bin/env bash
# File search benchmark: builds the optimised helper, generates a tree of
# about 100,000 files in 5,000 folders (deterministic, with a .gitignore)
# committed into git plus the same tree without .git, and prints index,
# warm-query and memory figures beside git and fzf. See bench/README.md.
#
#   bash bench/filesearch.sh
#
# Knobs (environment): BENCH_FS_RUNS (5) index builds per folder,
# BENCH_FS_QUERY_RUNS (20) rounds of the fixed queries.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v fzf >/dev/null || { echo "bench: fzf is missing (bash scripts/setup.sh installs it)" >&2; exit 2; }
if [[ ! -x build/release/quillmar-helper || -n "${BENCH_REBUILD:-}" ]]; then
  cmake --preset release >/dev/null
  cmake --build build/release --target quillmar-helper
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/quillmar-fsbench-XXXXXX")
trap 'rm -rf "$work"' EXIT
node bench/filesearch.mjs "$PWD/build/release/quillmar-helper" "$work"
