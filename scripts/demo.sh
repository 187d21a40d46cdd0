#!/usr/bin/env bash
# Sets up and runs the program as Tor would and shows its status lines.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build
build/vesperproxy -version
