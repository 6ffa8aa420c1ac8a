#!/bin/bash
# Every public header of the library compiles on its own as plain C (C11,
# pedantic) and as C++ (C++20, as the library itself uses them), with only
# the public header folders on the include path, so the appliance's other
# programs can include it from either language; in C++ it declares nothing a C program does not see (the
# library's C++ helpers live in the internal/ folders). A C program and a C++
# program that use every function the headers declare link against the
# library: the C++ one calls each of them, so a declaration without C linkage
# or without an exported definition fails there. The updater's own C headers
# are compiled too; its internal C++ headers say "Internal" on their first
# comment line.
set -u
src="$1"; build="${2:-}"
fail=0
incs=(-I "$src/lib" -I "$src/updater" -I "$src/sdk/flash" -I "$src/sdk/accounts" -I "$src/sdk/storage"
      -I "$src/sdk/storage/raid" -I "$src/sdk/system")
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The lines a header contributes itself, preprocessed in one language, with
# the C linkage braces taken out.
own() { # compiler language header
    echo "#include \"$3\"" | "$1" -x "$2" -E "${incs[@]}" - |
        awk -v f="$3" '/^# [0-9]+ "/ { mine = index($0, "\"" f "\"") > 0; next }
                       mine && NF { print }' |
        grep -vx 'extern "C" {' | grep -vx '}' | tr -s ' '
}
check() {
    if ! echo "#include \"$1\"" | gcc -x c -std=c11 -pedantic -Wall -Wextra -Werror -fsyntax-only "${incs[@]}" - ; then
        echo "FAIL: $1 does not compile as C"; fail=1
    fi
    if ! echo "#include \"$1\"" | g++ -x c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only "${incs[@]}" - ; then
        echo "FAIL: $1 does not compile as C++"; fail=1
    fi
    own gcc c "$1" > "$work/c.txt"
    own g++ c++ "$1" > "$work/cxx.txt"
    if ! diff -q "$work/c.txt" "$work/cxx.txt" > /dev/null; then
        echo "FAIL: $1 declares for C++ what C does not see:"
        diff "$work/c.txt" "$work/cxx.txt" | grep '^[<>]' | head -5; fail=1
    fi
}
mapfile -t public < <(find "$src/lib" "$src/sdk" -name '*.h' -not -path '*/internal/*' | sort)
for h in "${public[@]}"; do
    check "$h"
done
while IFS= read -r h; do
    head -3 "$h" | grep -q "Internal" && continue
    check "$h"
done < <(find "$src/updater" -maxdepth 1 -name '*.h' | sort)

# Every function the library's public headers declare, as the C compiler
# lists the prototypes it saw in them (a compiler cache would answer without
# writing the list).
for h in "${public[@]}"; do echo "#include \"$h\""; done > "$work/all.c"
(cd "$work" && CCACHE_DISABLE=1 gcc -std=c11 -fsyntax-only -aux-info aux.txt "${incs[@]}" all.c) ||
    { echo "FAIL: the public headers do not compile together"; exit 1; }
for h in "${public[@]}"; do basename "$h"; done > "$work/names"
awk 'NR == FNR { ours[$1] = 1; next }
     { f = $2; sub(/:.*/, "", f); n = split(f, p, "/"); if (p[n] in ours) print }' \
    "$work/names" "$work/aux.txt" |
    sed -E 's/^.*[ *]([A-Za-z_][A-Za-z0-9_]*) \(.*$/\1/' | sort -u > "$work/functions"
[ "$(wc -l < "$work/functions")" -gt 100 ] || { echo "FAIL: no list of the declared functions"; exit 1; }
lib="$build/libqavosdk.so"
if [ -z "$build" ] || [ ! -e "$lib" ]; then
    echo "FAIL: no library to link against ($lib)"; exit 1
fi
# C: each function's address taken, which the link must resolve.
{
    cat "$work/all.c"
    echo "typedef void (*fn)(void);"
    echo "fn volatile used[] = {"
    sed 's/.*/    (fn)\&&,/' "$work/functions"
    echo "};"
    echo "int main(void) { return used[0] == 0; }"
} > "$work/use.c"
# C++: each function called with value-initialized arguments, in a branch
# never taken at run time.
{
    cat "$work/all.c"
    cat <<'CXX'
template <class R, class... A> void Call(R (*f)(A...)) { f(A{}...); }
template <class R, class... A> void Call(R (*f)(A..., ...)) { f(A{}...); }
extern "C" int volatile never;
int volatile never = 0;
int main() {
    if (!never) return 0;
CXX
    sed 's/.*/    Call(\&&);/' "$work/functions"
    echo "}"
} > "$work/use.cpp"
# A sanitized library needs its runtimes in the program too.
san=()
nm -D "$lib" | grep -q ' U __asan_' && san=(-fsanitize=address,undefined)
if ! (cd "$work" && gcc -std=c11 "${incs[@]}" use.c -o use_c "${san[@]}" -L "$build" -lqavosdk 2> c.err); then
    echo "FAIL: a C program using every declared function does not link:"; head -20 "$work/c.err"; fail=1
fi
if ! (cd "$work" && g++ -std=c++20 -w "${incs[@]}" -x c++ use.cpp -o use_cxx "${san[@]}" -L "$build" -lqavosdk 2> cxx.err); then
    echo "FAIL: a C++ program calling every declared function does not link:"; head -20 "$work/cxx.err"; fail=1
fi
[ $fail = 0 ] && echo "C headers: ok ($(wc -l < "$work/functions") functions used from C and called from C++)"
exit $fail
