#!/bin/bash
# Writes doc/library.md from the sources the library is built from: the
# operations of every public header by area, the error codes, the files that
# several writers change with the lock each takes, the lock files, and how a
# change over several files is journalled and finished after a kill.
#
#   scripts/library-doc.sh [SRC] > doc/library.md
#
# tests/scripts/library_doc_test.sh fails when the page differs from what
# this prints, or when an exported operation or an error code has no entry.
set -euo pipefail
src="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mapfile -t headers < <(cd "$src" && find lib sdk -name '*.h' -not -path '*/internal/*' | LC_ALL=C sort)
incs=()
for h in "${headers[@]}"; do incs+=(-I "$src/$(dirname "$h")"); done
for h in "${headers[@]}"; do echo "#include \"$src/$h\""; done > "$work/all.c"
# The compiler's own list of the prototypes it saw (a compiler cache would
# answer without writing it): "/* FILE:LINE:NC */ extern ... NAME (...);".
(cd "$work" && CCACHE_DISABLE=1 gcc -std=c11 -fsyntax-only -aux-info aux.txt "${incs[@]}" all.c)

# "header name" for every function and exported variable a header declares,
# in the order declared.
for h in "${headers[@]}"; do
    b="$(basename "$h")"
    awk -v want="$b" '{ f = $2; sub(/:.*/, "", f); n = split(f, p, "/"); if (p[n] == want) print }' \
        "$work/aux.txt" | sed -E 's/^.*[ *]([A-Za-z_][A-Za-z0-9_]*) \(.*$/\1/' | awk '!seen[$0]++' |
        sed "s|^|$b |"
    sed -nE 's/^extern [^(]*[ *]([A-Za-z_][A-Za-z0-9_]*)(\[[^]]*\])*;.*$/\1/p' "$src/$h" | sed "s|^|$b |"
done > "$work/declared"

# A header's subject: its first comment up to its first ":" or ".".
subject() {
    awk 'NR == 1 { sub(/^\/\* */, "") } { print } /\*\// { exit }' "$1" | tr '\n' ' ' |
        sed -E 's/\*\/.*//; s/ \* / /g; s/  +/ /g; s/^ +//' | sed -E 's/[:.]( .*|$)//'
}

cat <<'EOF'
# The system library: a reference

This page is generated from the library's sources by
`scripts/library-doc.sh` (`bash scripts/library-doc.sh > doc/library.md`
after a change to a public header, the error codes or the lock tables;
`tests/scripts/library_doc_test.sh` fails until it is run). Each header says,
per operation, what it returns and which error code it leaves; this page is
the index to them.

A failing operation returns its failure value (mostly -1, or NULL) and
leaves a code for `SLIBErrGet` (`slib_errcode.h`); the code is read only
right after a reported failure, as success never clears it. Operations that
fill a string list (`PSLIBSZLIST`) or a hash (`PSLIBSZHASH`) take one the
caller allocated (`PslSLIBSzListAlloc`, `PshSLIBSzHashAlloc`) and may move it
to grow it: the caller passes its address and frees what it holds afterwards
(`QAVOUserSetLocal`'s list of the names that failed, for one).

## Operations by area

Every operation and exported variable of the public headers, by the header
that declares it (include it as `<qavo/NAME.h>` from an installed library).
EOF
area() { # title folders...
    local title="$1"
    shift
    printf '\n### %s\n\n| header | subject | operations |\n|---|---|---|\n' "$title"
    for h in "${headers[@]}"; do
        local d
        d="$(dirname "$h")"
        local hit=0
        for f in "$@"; do [ "$d" = "$f" ] && hit=1; done
        [ "$hit" = 1 ] || continue
        b="$(basename "$h")"
        # A declaration may name its symbol: fgetln is exported as SLIBfgetln.
        sed -nE 's/^.*[ *]([A-Za-z_][A-Za-z0-9_]*)\(.*__asm__\("([A-Za-z_][A-Za-z0-9_]*)"\).*$/\1 \2/p' \
            "$src/$h" > "$work/symbols"
        ops="$(awk -v b="$b" -v syms="$work/symbols" 'FILENAME == syms { sym[$1] = $2; next }
                $1 == b { printf "%s`%s`", n++ ? ", " : "", $2; if ($2 in sym) printf " (symbol `%s`)", sym[$2] }' \
            "$work/symbols" "$work/declared")"
        printf '| `%s` | %s | %s |\n' "$b" "$(subject "$src/$h")" "${ops:-(types and constants only)}"
    done
}
area "Foundation (lib/): error code, lists and hashes, configuration files, locks, processes, Unicode" lib
area "Flash and manufacturing data (sdk/flash/)" sdk/flash
area "Accounts, groups, shares and file services (sdk/accounts/)" sdk/accounts
area "Storage: disks, arrays, volumes, external disks (sdk/storage/)" sdk/storage sdk/storage/raid
area "System: network, time, mail, hardware, backups (sdk/system/)" sdk/system

cat <<'EOF'

## Error codes

The codes `SLIBErrGet` returns after a failure (`slib_errcode.h`). Each
header's operation says which of them it leaves; a code names the kind of
failure, and the operation's own text (and the system log) the file, device
or name concerned.

| code | name | meaning |
|---|---|---|
EOF
sed -nE 's/^ *(ERR_[A-Z0-9_]+) *= *(0x[0-9A-Fa-f]+),? *\/\* *(.*[^ ]) *\*\/ *$/| \2 | `\1` | \3 |/p' \
    "$src/lib/slib_errcode.h"

# The lock table of slib_lock.cpp: the lock file of each resource bit, and
# its value from slib_lock.h.
sed -nE 's/^ *\{nullptr, "([^"]+)", (SLIB_LOCK_[A-Z]+),.*$/\2 \1/p' "$src/lib/slib_lock.cpp" > "$work/lockfiles"
sed -nE 's/^ *(SLIB_LOCK_[A-Z]+) = (0x[0-9A-Fa-f]+).*$/\1 \2/p' "$src/lib/slib_lock.h" > "$work/bits"
sed -nE 's/^ *\{"([^"]+)", (SLIB_LOCK_[A-Z]+)\},.*$/\2 \1/p' "$src/lib/slib_commit.cpp" > "$work/files"

cat <<'EOF'

## Files and their locks

A file that more than one writer changes is changed only under its one
lock, taken exclusively over its read and its write (`kFileLocks` of
`lib/slib_commit.cpp`); a commit of such a file without its lock fails
before anything moves. A file the library rewrites goes through a copy
beside it ("FILE.tmp" and a suffix of the writer's own), synced and renamed
over it, so that it is whole before and after; a change of several files at
once is journalled (below).

| file | lock file | resource bit |
|---|---|---|
EOF
while read -r name path; do
    lf="$(awk -v n="$name" '$1 == n { print $2 }' "$work/lockfiles")"
    bit="$(awk -v n="$name" '$1 == n { print $2 }' "$work/bits")"
    printf '| `%s` | `%s` | `%s` (%s) |\n' "$path" "${lf:-?}" "$name" "${bit:-?}"
done < "$work/files"

cat <<'EOF'

## Lock files

The named locks are flock locks on files under `/tmp/lock/`, root's own
(mode 0600; `SLIBFileLockInit` makes them, and a `/tmp/lock` another account
made first stops every request until it is removed). A request
(`ErrSLIBFileLock`) takes the locks of its resource bits in the table's
order, shared or exclusive, within a time-out; `SLIBErrSLIBFileUnlock`
gives them back.

| lock file | resource bit | guards |
|---|---|---|
EOF
while read -r name path; do
    bit="$(awk -v n="$name" '$1 == n { print $2 }' "$work/bits")"
    guards="$(awk -v n="$name" '$1 == n { printf "%s`%s`", k++ ? ", " : "", $2 }' "$work/files")"
    printf '| `%s` | `%s` (%s) | %s |\n' "$path" "$name" "${bit:-?}" "${guards:-none in the table above (the operations of its area take it around what they change)}"
done < "$work/lockfiles"

cat <<'EOF'

## The commit journal: a change a kill interrupted

A change over several files (the account files of a user's addition, say)
goes in through copies: each file's new version is written and synced beside
it, then the copies are renamed over their files one after the other. So
that a kill or a power cut between two renames leaves no half change, the
writer keeps a journal of the change:

- The journal is a file in `/etc/commits` (a folder of root's own, mode
  0700), named by the locks its writer holds (hexadecimal resource bits)
  and its process id. It is written and synced before the first rename and
  removed after the last; its writer holds its flock while it runs, so a
  journal whose flock can be had is one whose writer is gone.
- It lists each step: the copy, the file it replaces, the copy's identity
  (device and inode) and whether the file existed. Its first line is
  "rewrite-journal 1" and its last "end": a journal cut short is no journal.
- Before each rename the file's previous version is kept as
  "FILE.prev.tmp" (a second name of it); the kept versions go only once
  every rename happened.
- Whoever next takes one of the change's locks (any process of the library,
  in `ErrSLIBFileLock`) finds the journal and repairs the change before it
  goes on: when every copy went in, or the ones that did not still wait
  whole at their names, the change is finished; otherwise every file that
  holds its copy is put back to its kept previous version. Either way the
  files are one whole state again, and the journal goes. A journal of
  another account, or one naming files outside the locks it was made under,
  is not trusted.
EOF
