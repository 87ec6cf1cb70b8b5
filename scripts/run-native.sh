#!/usr/bin/env bash
# Starts the native program from its build folder. When no proxy core stands beside
# it, the stand-in core (testcore) is put there as "brevane-core", so the whole
# program works on a development machine without touching any outside address.
set -euo pipefail
bin=${1:?usage: run-native.sh BIN_DIR}
if [ ! -e "$bin/brevane-core" ]; then
  cp "$bin/testcore" "$bin/brevane-core"
  echo "run-native: using the stand-in core as $bin/brevane-core"
fi
exec "$bin/orlo-vpn" "${@:2}"
