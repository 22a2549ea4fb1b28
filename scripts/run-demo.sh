#!/usr/bin/env bash
# Sets everything up and serves the demo console in examples/ on port 4200. Unless API_URL is
# given, the console's API calls go to a small stand-in API started on 127.0.0.1:4201.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# Only the packages and the one target the demo runs; scripts/test.sh sets up the rest.
"$here/scripts/setup.sh" demo
export DIR="${DIR:-$here/examples}" PORT="${PORT:-4200}"
if [[ -z "${API_URL:-}" ]]; then
  python3 "$here/examples/demo_api.py" 4201 &
  api=$!
  trap 'kill "$api" 2>/dev/null' EXIT
  export API_URL="http://127.0.0.1:4201/"
fi
echo "Serving the demo console on http://localhost:$PORT/ (Ctrl-C stops it)" >&2
"$here/build/src/app/tal-vessa-console-runner" "$@"
