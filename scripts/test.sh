#!/usr/bin/env bash
# Sets up, builds and runs every test: unit and integration tests (CTest),
# the ThreadSanitizer build of the concurrency tests, and the browser tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

failed=0
step() { echo; echo "=== $1"; }

step "build (release)"
bash scripts/build.sh release -DTOLVANE_TESTS=ON
step "unit and integration tests"
ctest --preset release -j "$(nproc)" --timeout 300 || failed=1

if [ -f tests/tsan_targets.txt ]; then
  step "ThreadSanitizer build of the concurrency tests"
  targets=$(grep -v '^#' tests/tsan_targets.txt | xargs)
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/tolvane-hub/ccache}"
  # Paths relative to the checkout, so that every clone shares the cache.
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan -j "$(nproc)" --target $targets
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  for t in $targets; do
    bin=$(find build/tsan/tests -type f -name "$t" -perm -u+x | head -n1)
    echo "--- tsan: $t"
    "$bin" --gtest_brief=1 || failed=1
  done
fi

if [ -f tests/e2e/package.json ]; then
  step "browser tests"
  (cd tests/e2e && TOLVANE_HUB_BIN="$root/build/release/src/app/tolvane-hub" node --test --test-concurrency=1 ./*.test.mjs) || failed=1
fi

if [ -x scripts/test-windows.sh ] && [ "${TOLVANE_SKIP_WINDOWS:-0}" != 1 ]; then
  step "Windows build under Wine"
  bash scripts/test-windows.sh || failed=1
fi

echo
if [ $failed -ne 0 ]; then echo "SOME TESTS FAILED"; exit 1; fi
echo "ALL TESTS PASSED"
