#!/usr/bin/env bash
# Checks the naming rule of .clang-tidy over the whole tree (src, tests,
# bench, fuzz): every name that breaks it is listed, and the exit status is 1
# if any does. New names are chosen by hand; the list says where.
#
# Usage: scripts/naming-sweep.sh --check [--build DIR] [--jobs N]
#   --build DIR   the build whose compile_commands.json to use (default:
#                 build, configured there if it does not exist; nothing is
#                 compiled)
#   --jobs N      clang-tidy processes at once (default: nproc)
#
# clang-tidy 16 (scripts/setup.sh --naming-tools installs it when run as
# root) reads the g++ compile commands against the same libstdc++ 12, with
# the extra arguments .clang-tidy gives.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

check=0 jobs=$(nproc) build=build
while [ $# -gt 0 ]; do
  case "$1" in
    --check) check=1 ;;
    --build) build=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    *) echo "usage: $0 --check [--build DIR] [--jobs N]" >&2; exit 2 ;;
  esac
  shift
done
if [ "$check" -eq 0 ]; then
  echo "naming-sweep: only --check is supported; rename by hand what it lists" >&2
  exit 2
fi

if ! command -v clang-tidy-16 >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "naming-sweep: missing clang-tidy-16; run scripts/setup.sh --naming-tools as root" >&2
    exit 1
  fi
  scripts/setup.sh --naming-tools
fi

# Configuring is enough: compile_commands.json exists before anything builds.
if [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi
db=$(realpath "$build")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every translation unit of the project once: src, tests, bench and fuzz.
python3 -c '
import json, sys
for c in json.load(open(sys.argv[1])):
    print(c["file"])' "$db/compile_commands.json" |
  grep -E "^$root/(src|tests|bench|fuzz)/" | sort -u >"$work/units"

start=$(date +%s)
tr '\n' '\0' <"$work/units" |
  xargs -0 -n 4 -P "$jobs" clang-tidy-16 -p "$db" --quiet >"$work/tidy.log" 2>&1 || true
if grep -qE '^[^ ]+:[0-9]+:[0-9]+: (fatal )?error:' "$work/tidy.log"; then
  echo "naming-sweep: clang-tidy could not parse the tree:" >&2
  grep -E -A3 '^[^ ]+:[0-9]+:[0-9]+: (fatal )?error:' "$work/tidy.log" | sed -n 1,40p >&2
  exit 1
fi
# A header's names are reported by every unit that includes it: once each.
# Reports without a place come from the compiler's implicit declarations.
grep -E '^[^ ]+:[0-9]+:[0-9]+: warning: .*\[readability-identifier-naming\]' "$work/tidy.log" |
  sed -E "s|^$db/include/[^/]+/|src/|; s|^$root/||" | sort -u >"$work/names" || true
count=$(wc -l <"$work/names")
cat "$work/names"
echo "naming-sweep: clang-tidy over $(wc -l <"$work/units") units in $(($(date +%s) - start))s," \
  "$count names break the rule"
[ "$count" -eq 0 ]
