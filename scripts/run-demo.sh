#!/usr/bin/env bash
# Sets everything up and serves the demo console in examples/ on port 4200.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" release
export DIR="${DIR:-$here/examples}" PORT="${PORT:-4200}"
exec "$here/build/src/app/tal-vessa-console-runner" "$@"
