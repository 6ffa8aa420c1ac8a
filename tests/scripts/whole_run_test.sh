#!/bin/bash
# A test program given several cases runs each in a root of its own (a root
# started from the program's) and reports them as one run: every listed case
# once, and the run's status and summary as one run of the program gives.
set -u
src="$1"; build="$2"
fail=0
check() { if ! eval "$2"; then echo "FAIL: $1"; fail=1; fi; }
prog="$build/tests/sim_tests"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
run() { QAVO_JOBS=2 "$src/sim/appliance" --build "$build" -- "$prog" --gtest_filter='Appliance.*' "$@"; }
run > "$tmp/out" 2>&1
rc=$?
run --gtest_list_tests | awk '/^[^ ]/ { s = $1 } /^  / { print s $1 }' | sort > "$tmp/listed"
sed -n 's/^\[       OK \] \([^ ]*\) .*/\1/p' "$tmp/out" | sort > "$tmp/ran"
check "the run passes" '[ $rc = 0 ] && grep -qx "\[  PASSED  \] $(wc -l < "$tmp/listed") tests." "$tmp/out"'
check "every listed case ran once" '[ -s "$tmp/listed" ] && cmp -s "$tmp/listed" "$tmp/ran"'
[ $fail = 0 ] || cat "$tmp/out"
exit $fail
