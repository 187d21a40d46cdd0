#!/usr/bin/env bash
# Applies the naming rule of .clang-tidy to the whole tree (src, tests, bench,
# fuzz) with clang-tidy's fix-its, then reformats what changed.
#
# Usage: scripts/naming-sweep.sh [--check] [--verify] [--jobs N] [--fixes DIR]
#   --check       only report the names that break the rule; exit 1 if any do
#   --verify      afterwards build the tree and run the whole test suite
#   --fixes DIR   keep clang-tidy's exports in DIR, or reuse them if DIR exists
#                 (for trying out changes to naming_fixups.txt on a reset tree)
#
# Runs from any clean tree (installs the clang 16 tools it needs through
# scripts/setup.sh --naming-tools when run as root), and again on a swept tree
# without changing anything. clang-tidy 16 parses the g++ compile commands
# against libc++, whose <expected> clang 16 can use (libstdc++ 12's cannot);
# nothing is linked, so the mix is harmless.
# What the tool gets wrong is handled by scripts/naming_apply.py and the
# hand-kept list scripts/naming_fixups.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

check=0 verify=0 jobs=8 fixes=
while [ $# -gt 0 ]; do
  case "$1" in
    --check) check=1 ;;
    --verify) verify=1 ;;
    --jobs) jobs=$2; shift ;;
    --fixes) fixes=$(realpath -m "$2"); shift ;;
    *) echo "usage: $0 [--check] [--verify] [--jobs N] [--fixes DIR]" >&2; exit 2 ;;
  esac
  shift
done

tools=(clang-tidy-16 clang-rename-16 clang-format python3)
for t in "${tools[@]}"; do
  if ! command -v "$t" >/dev/null || ! python3 -c 'import yaml' 2>/dev/null ||
    [ ! -e /usr/lib/llvm-16/include/c++/v1/expected ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "naming-sweep: missing $t or libc++ 16; run scripts/setup.sh --naming-tools as root" >&2
      exit 1
    fi
    scripts/setup.sh --naming-tools
    break
  fi
done

if [ "$check" -eq 0 ] && [ -n "$(git status --porcelain --untracked-files=no -- src tests bench fuzz)" ]; then
  echo "naming-sweep: src, tests, bench or fuzz has uncommitted changes; commit or stash them" >&2
  exit 1
fi

python3 scripts/naming_apply.py --pre --root "$root" --fixups scripts/naming_fixups.txt

# Configuring is enough: compile_commands.json exists before anything builds.
build=build-naming
cmake -S . -B "$build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
extra=(-std=c++2b -stdlib=libc++ -Wno-unknown-warning-option -Wno-error)
tidy=(clang-tidy-16 -p "$build" --quiet)
for a in "${extra[@]}"; do tidy+=(--extra-arg="$a"); done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/fixes"

# Every translation unit of the project: src, tests, bench and fuzz if present.
python3 -c '
import json, sys
for c in json.load(open(sys.argv[1])):
    print(c["file"])' "$build/compile_commands.json" |
  grep -E "^$root/(src|tests|bench|fuzz)/" | sort -u >"$work/units"

start=$(date +%s)
if [ -n "$fixes" ] && [ -d "$fixes" ] && [ "$check" -eq 0 ]; then
  echo "naming-sweep: reusing $fixes"
  cp "$fixes"/*.yaml "$work/fixes/" 2>/dev/null || true
else
  # One export per unit: the apply step needs to know which unit said what.
  export TIDY_OUT=$work/fixes
  tr '\n' '\0' <"$work/units" |
    xargs -0 -P "$jobs" -I{} sh -c '"$@" --export-fixes="$TIDY_OUT/$(echo "$0" | md5sum | cut -c1-16).yaml" "$0" 2>&1' {} "${tidy[@]}" \
      >"$work/tidy.log" || true
  if grep -qE '^[^ ]+:[0-9]+:[0-9]+: (fatal )?error:' "$work/tidy.log"; then
    echo "naming-sweep: clang-tidy could not parse the tree:" >&2
    grep -E -A3 '^[^ ]+:[0-9]+:[0-9]+: (fatal )?error:' "$work/tidy.log" >"$work/errors" || true
    sed -n 1,40p "$work/errors" >&2
    exit 1
  fi
  # Reports without a place come from libc++'s implicit declarations.
  grep -E '^[^ ]+:[0-9]+:[0-9]+: warning: .*\[readability-identifier-naming\]' "$work/tidy.log" |
    sed "s|^$root/||" | sort -u >"$work/names" || true
  count=$(wc -l <"$work/names")
  echo "naming-sweep: clang-tidy over $(wc -l <"$work/units") units in $(($(date +%s) - start))s, $count names to fix"
  if [ -n "$fixes" ]; then
    mkdir -p "$fixes" && cp "$work/fixes"/*.yaml "$fixes/" 2>/dev/null || true
    cp "$work/names" "$fixes/names.txt"
  fi
fi

if [ "$check" -eq 1 ]; then
  cat "$work/names"
  [ "$count" -eq 0 ]
  exit
fi

apply=(python3 scripts/naming_apply.py "$work/fixes" --root "$root" --build "$build"
       --fixups scripts/naming_fixups.txt --jobs "$jobs")
for a in "${extra[@]}"; do apply+=(--extra-arg="$a"); done
"${apply[@]}"

mapfile -t changed < <(git diff --name-only -- src tests bench fuzz | grep -E '\.(cc|h)$' || true)
if [ ${#changed[@]} -gt 0 ]; then
  clang-format -i "${changed[@]}"
fi
echo "naming-sweep: ${#changed[@]} files changed in $(($(date +%s) - start))s"

if [ "$verify" -eq 1 ]; then
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --no-tests=error -j "$jobs" --output-on-failure
fi
