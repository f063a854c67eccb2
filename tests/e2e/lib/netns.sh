#!/bin/sh
# Runs a command inside the private network namespace made by `unshare -rn`:
# loopback up and the documentation address 203.0.113.7 on it, where the
# OAuth suite's servers listen. Any failure fails the suite.
set -e
ip link set lo up
ip addr add 203.0.113.7/32 dev lo
exec "$@"
