#!/usr/bin/env bash
# The folders of src/ form layers: a folder includes only the folders below
# it and itself. From the bottom:
#
#   core/                      the shared toolkit
#   net/, rpc/                 sockets, HTTP, WebSockets; JSON-RPC framing
#   methods/                   request context, origin, shared error records
#   api/                       the method table, its typed binding, the API document
#   the areas                  agents, engagement, lsp, mcp, models, nav, remote, workspace
#   handler/, cmd/, main.cpp   the composition root and the command line
#
# An area includes core/, net/, rpc/, methods/, api/ and itself; where one
# area must know another, the pair of folders is listed below with the
# reason. This check fails on any other include between folders of src/,
# and on a listed pair that is also listed the other way round.
set -uo pipefail
cd "$(dirname "$0")/.."

# What each folder may include besides itself.
declare -A allowed=(
  [core]=""
  [net]="core"
  [rpc]="core net"
  [methods]="core"
  [api]="core methods"
  [agents]="core net rpc methods api"
  [engagement]="core net rpc methods api"
  [lsp]="core net rpc methods api"
  [mcp]="core net rpc methods api"
  [models]="core net rpc methods api"
  [nav]="core net rpc methods api"
  [remote]="core net rpc methods api"
  [workspace]="core net rpc methods api"
)

# Areas that stand on another area, each with its reason. The pairs only
# ever point one way: no area includes one that includes it.
exceptions=(
  # The proxy reports its sessions' engagement events, plain records of
  # the engagement area.
  "agents -> engagement"
  # Skills are looked up in the workspace folders, the editor's list.
  "agents -> lsp"
  # The proxy tells the navigation store about live sessions; the
  # agent-server catalogue keeps its set in that store.
  "agents -> nav"
  # File search follows the editor's open documents.
  "workspace -> lsp"
)

# file:line:text of every quoted include, then the check in one pass.
grep -rnE --include='*.cpp' --include='*.h' --include='*.inc' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src |
  awk -v allowed="$(for k in "${!allowed[@]}"; do printf '%s=%s;' "$k" "${allowed[$k]}"; done)" \
      -v exceptions="$(printf '%s;' "${exceptions[@]}")" '
    BEGIN {
      n = split(allowed, rows, ";")
      for (i = 1; i <= n; i++) if (rows[i] != "") { split(rows[i], kv, "="); layer[kv[1]] = " " kv[2] " " }
      n = split(exceptions, ex, ";")
      for (i = 1; i <= n; i++) if (ex[i] != "") ok[ex[i]] = 1
      for (pair in ok) {
        split(pair, ends, " -> ")
        if ((ends[2] " -> " ends[1]) in ok) { print "check-includes: " pair " is listed both ways"; bad++ }
      }
    }
    {
      file = $0; sub(/:.*/, "", file)
      inc = $0; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
      if (inc !~ /\//) next                      # a file of the same folder
      from = file; sub(/^src\//, "", from); sub(/\/.*/, "", from)
      to = inc; sub(/\/.*/, "", to)
      if (!(from in layer) || to == from) next   # handler/, cmd/, main.cpp: anything
      if (index(layer[from], " " to " ") || ((from " -> " to) in ok)) next
      if (!bad++) print "check-includes: an include crosses the folder layers (see scripts/check-includes.sh):"
      print "  " file " includes " inc
    }
    END { exit bad > 0 }'
