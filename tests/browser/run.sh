#!/usr/bin/env bash
# Browser tests of the control page in headless Chromium (Debian's /usr/bin/chromium,
# driven by playwright-core; no browser is ever downloaded).
#   page.test.js  the page against a stand-in API: needs nothing built
#   e2e.test.js   the page served by the native program with the stand-in core:
#                 set ORLO_VPN_BIN to build/<preset>/bin (or to its orlo-vpn), else skipped
# Screenshots land in build/artifacts/screenshots/.
set -euo pipefail
cd "$(dirname "$0")"

if [ ! -d node_modules/playwright-core ]; then
  if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi
fi

exec node --test --test-concurrency=1 "$@" page.test.js e2e.test.js
