# Sourced by the bench scripts, which run from the checkout's root.

# bench_packages: installs bench/'s Node packages with npm ci, pinned by the
# committed lock file; again only when the lock file has changed since.
bench_packages() {
  local stamp=bench/node_modules/.quillmar-lock
  if [[ ! -f "$stamp" ]] || ! cmp -s bench/package-lock.json "$stamp"; then
    (cd bench && npm ci --no-audit --no-fund --loglevel=error)
    cp bench/package-lock.json "$stamp"
  fi
}
