#!/usr/bin/env bash
# Browser tests of the control page in headless Chromium (Debian's /usr/bin/chromium,
# driven by playwright-core; no browser is ever downloaded).
#   page.test.js  the page against a stand-in API: needs nothing built
#   e2e.test.js   the page served by the native program with the stand-in core:
#                 ORLO_VPN_BIN names build/<preset>/bin (or its orlo-vpn); by default
#                 the repository's build/native/bin. Without the program it fails.
# Each test has a time limit; a test that exceeds it fails and the run goes on.
# Screenshots land in build/artifacts/screenshots/.
set -euo pipefail
cd "$(dirname "$0")"
export ORLO_VPN_BIN=${ORLO_VPN_BIN:-$(cd ../.. && pwd)/build/native/bin}

# Installs from the lock file when node_modules is missing or older than the lock
# (a dependency added since the last install would otherwise be missing).
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi

exec node --test --test-concurrency=1 --test-timeout=120000 "$@" page.test.js e2e.test.js
