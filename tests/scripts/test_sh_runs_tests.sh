#!/usr/bin/env bash
# scripts/demo.sh configures its build directory without the tests; the test
# script run after it, on the same directory, must configure them back on
# rather than find none and pass. Both are run configure-only on a scratch
# directory: the tests a configured tree registers are countable without a
# build.
#
#   tests/scripts/test_sh_runs_tests.sh SOURCE_DIR
set -euo pipefail
src=${1:?"usage: test_sh_runs_tests.sh SOURCE_DIR"}
work=$(mktemp -d /tmp/vesperproxy-test-sh.XXXXXX)
trap 'rm -rf "$work"' EXIT
build="$work/build"
count() { ctest --test-dir "$build" -N | sed -n 's/^Total Tests: //p'; }

cd "$src"
VP_CONFIGURE_ONLY=1 scripts/setup.sh --for demo "$build" >/dev/null
after_demo=$(count)
if [ "$after_demo" != 0 ]; then
  echo "the demo's configuration registered $after_demo tests; expected none" >&2
  exit 1
fi

VP_CONFIGURE_ONLY=1 VP_BUILD_DIR="$build" scripts/test.sh >/dev/null
after_test=$(count)
if [ -z "$after_test" ] || [ "$after_test" -eq 0 ]; then
  echo "scripts/test.sh left the demo's configuration: no tests registered" >&2
  exit 1
fi
grep -q '^BUILD_TESTING:BOOL=ON$' "$build/CMakeCache.txt"
echo "after the demo: $after_demo tests; after the test script's build step: $after_test"
