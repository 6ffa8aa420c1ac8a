#!/bin/bash
# doc/library.md is the library's reference as its sources have it: the page
# is what scripts/library-doc.sh prints from them, and, read on its own,
# every operation the library exports has its entry, under the header that
# declares it, as does every error code and every file of the lock table.
set -u
src="$1"; build="$2"
doc="$src/doc/library.md"
fail=0
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
[ -f "$doc" ] || { echo "FAIL: no $doc"; exit 1; }
if ! bash "$src/scripts/library-doc.sh" "$src" > "$work/page"; then
    echo "FAIL: scripts/library-doc.sh fails"; exit 1
fi
if ! diff -u "$doc" "$work/page" > "$work/diff"; then
    echo "FAIL: doc/library.md is not what the sources give (bash scripts/library-doc.sh > doc/library.md):"
    head -30 "$work/diff"; fail=1
fi

# What the library exports (AddressSanitizer adds a marker per variable).
lib="$build/libqavosdk.so"
[ -e "$lib" ] || { echo "FAIL: no $lib"; exit 1; }
nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^__odr_asan\.' | sort -u > "$work/exported"
[ "$(wc -l < "$work/exported")" -gt 100 ] || { echo "FAIL: no exported operations in $lib"; exit 1; }
# Each entry of the index: "| `header.h` | subject | `Op`, `Op` (symbol `Sym`) |":
# the operation and the header, then the symbol it is exported as.
awk -F' \\| ' '/^\| `[a-z_]+\.h` \|/ { h = $1; sub(/^\| /, "", h); gsub(/`/, "", h)
        n = split($3, ops, ", ")
        for (i = 1; i <= n; i++) {
            o = ops[i]; sym = ""
            if (match(o, /\(symbol `[A-Za-z0-9_]+`\)/)) { sym = substr(o, RSTART + 9, RLENGTH - 11); o = substr(o, 1, RSTART - 1) }
            gsub(/[` |]/, "", o); print o, h, (sym == "" ? o : sym) } }' \
    "$doc" | sort -u > "$work/entries"
missing="$(join -v1 "$work/exported" <(cut -d' ' -f3 "$work/entries" | sort -u))"
if [ -n "$missing" ]; then
    echo "FAIL: exported but without an entry in doc/library.md:"; echo "$missing" | head -20; fail=1
fi
# Each entry under the header that declares it: the name appears in a
# declaration of that header.
while read -r op h; do
    f="$(find "$src/lib" "$src/sdk" -name "$h" -not -path '*/internal/*' | head -n 1)"
    if [ -z "$f" ] || ! grep -qE "(^|[^A-Za-z0-9_])$op *\(|[ *]$op(\[[^]]*\])*;" "$f"; then
        echo "FAIL: doc/library.md lists $op under $h, which does not declare it"; fail=1
    fi
done < <(cut -d' ' -f1,2 "$work/entries")
# Every error code of the catalogue, with its value.
while read -r name value; do
    grep -qE "^\| $value \| \`$name\` \| [^|]+ \|$" "$doc" ||
        { echo "FAIL: error code $name ($value) has no entry in doc/library.md"; fail=1; }
done < <(sed -nE 's/^ *(ERR_[A-Z0-9_]+) *= *(0x[0-9A-Fa-f]+).*$/\1 \2/p' "$src/lib/slib_errcode.h")
# Every file of the lock table, with its lock.
while read -r path lock; do
    grep -qF "| \`$path\` | " "$doc" && grep -F "| \`$path\` | " "$doc" | grep -qF "\`$lock\`" ||
        { echo "FAIL: $path ($lock) has no entry in doc/library.md"; fail=1; }
done < <(sed -nE 's/^ *\{"([^"]+)", (SLIB_LOCK_[A-Z]+)\},.*$/\1 \2/p' "$src/lib/slib_commit.cpp")
[ $fail = 0 ] && echo "library reference: ok ($(wc -l < "$work/entries") operations, every export listed)"
exit $fail
