#!/usr/bin/env bash
# Voice input benchmark: builds the optimised helper when missing, then runs
# bench/voice.mjs: a model download from a loopback mirror beside curl and
# sha256sum doing the same work, and transcription round trips through the
# stand-in speech server beside posting the same form to it directly.
# See bench/README.md.
#
#   bash bench/voice.sh
#
# Knobs (environment): BENCH_VOICE_MIB (512) size of the model file,
# BENCH_VOICE_RUNS (5) downloads and transcription rounds,
# BENCH_VOICE_AUDIO_MIB (8) size of the audio of one transcription.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ! -x build/release/quillmar-helper || -n "${BENCH_REBUILD:-}" ]]; then
  cmake --preset release >/dev/null
  cmake --build build/release --target quillmar-helper
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/quillmar-voicebench-XXXXXX")
trap 'rm -rf "$work"' EXIT
node bench/voice.mjs "$PWD/build/release/quillmar-helper" "$work" "$PWD/tests/tools/whisper-server-standin.mjs"
