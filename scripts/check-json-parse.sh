#!/usr/bin/env bash
# Text from outside the process is read only by the project's JSON reader
# (src/core/json.h): it limits nesting, reads invalid UTF-8 as U+FFFD and
# words its failures as peers expect. This check fails when a source file
# outside src/core/ calls the JSON library's own entry points: parse, accept,
# the SAX reader, the binary formats, or the "..."_json literal.
set -uo pipefail
cd "$(dirname "$0")/.."

pattern='::(parse|accept|sax_parse|from_(cbor|msgpack|ubjson|bjdata|bson))\b|json_sax_|"_json\b'
found=$(grep -rnE --include='*.cpp' --include='*.h' --include='*.inc' "$pattern" src | grep -v '^src/core/')
if [[ -n "$found" ]]; then
  echo "check-json-parse: the JSON library's reader is called outside src/core/;"
  echo "use core::DecodeJsonText or core::ParseJson instead:"
  echo "$found"
  exit 1
fi
