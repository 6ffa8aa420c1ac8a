#!/bin/bash
# The configuration backup of N users, groups and shares: the export of
# 1,000, and each import (overwrite 1) set against one user transaction on
# the same users, in one run: onto fresh accounts against adding the 1,000
# users, and onto accounts that hold the users already (the range of new
# uids holds about a thousand) against changing them, at 1,000 and 10,000.
# Given a reference build (an earlier commit's, say), it sets this build's
# imports against the reference's instead: the two benchmark programs in
# turn, ROUNDS times (5 by default), both in the appliance root of this tree,
# so that the stand-in programs the import starts are the same for both and
# the ratio is the library's; it prints the median of each and the ratio
# this / reference, with the machine's load before and after.
#   cfgbackup_vs_userset.sh SRC BUILD [REF_BUILD [ROUNDS]]
set -eu
. "$(dirname "${BASH_SOURCE[0]}")/lib/args.sh"

# The benchmarks FILTER names of the benchmark program BENCH, run in this
# tree's appliance root, as JSON.
bench_json() {
    "$src/sim/appliance" --build "$build" -- "$1" --benchmark_filter="$2" \
        --benchmark_format=json 2>/dev/null
}

if [ $# -ge 3 ]; then
    ref_bench="$(cd "$3" && pwd)/bench/qavo_bench"
    rounds="${4:-5}"
    runs=()
    load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
    for ((i = 0; i < rounds; i++)); do
        runs+=("$(bench_json "$ref_bench" '^BM_CfgBackupImport')")
        runs+=("$(bench_json "$build/bench/qavo_bench" '^BM_CfgBackupImport')")
    done
    python3 - "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)" "$rounds" "${runs[@]}" <<'PY'
import json, statistics, sys
load_before, load_after, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
def seconds(run):
    b = {"/".join(x["name"].split("/")[:2]): x["real_time"] * {"ms": 1e-3, "us": 1e-6, "ns": 1e-9}[x["time_unit"]]
         for x in json.loads(run)["benchmarks"]}
    b["records' part of the import of 1,000 (Import/1000 less Import/1)"] = (
        b["BM_CfgBackupImport/1000"] - b["BM_CfgBackupImport/1"])
    return b
ref = [seconds(r) for r in sys.argv[4::2]]
new = [seconds(r) for r in sys.argv[5::2]]
print(f"{rounds} rounds, the reference and this build in turn; load {load_before} before, {load_after} after")
names = {
    "BM_CfgBackupImport/1": "import of one record of each kind (the services' stop and start)",
    "BM_CfgBackupImport/1000": "import of 1,000 onto fresh accounts",
    "BM_CfgBackupImportOver/1000": "import of 1,000 onto accounts holding the users",
    "BM_CfgBackupImportOver/10000": "import of 10,000 onto accounts holding the users",
}
for key in list(names) + [k for k in ref[0] if k not in names]:
    r, n = statistics.median(x[key] for x in ref), statistics.median(x[key] for x in new)
    print(f"{names.get(key, key)}: reference {r:.3f} s, this build {n:.3f} s (medians); ratio {n / r:.2f}")
PY
    exit 0
fi

json=$(bench_json "$build/bench/qavo_bench" '^BM_CfgBackup')
python3 - "$json" <<'PY'
import json, sys
b = {"/".join(x["name"].split("/")[:2]): x["real_time"] * {"ms": 1e-3, "us": 1e-6, "ns": 1e-9}[x["time_unit"]]
     for x in json.loads(sys.argv[1])["benchmarks"]}
print(f"export of 1,000 users, groups and shares: {b['BM_CfgBackupExport/1000']:.2f} s")
imp, add = b["BM_CfgBackupImport/1000"], b["BM_CfgBackupUserSetBatch/1000"]
# An import stops the network services first and starts them again at the
# end, whatever the file holds: the import of one record of each kind shows
# that fixed part, and the records' own part is what is left.
fixed = b["BM_CfgBackupImport/1"]
print(f"import of 1,000 onto fresh accounts: {imp:.2f} s; one user transaction adding the "
      f"1,000 users: {add:.2f} s; ratio {imp / add:.1f}")
print(f"  of which the services' stop and start (an import of one record of each kind): "
      f"{fixed:.2f} s; the records' part {imp - fixed:.2f} s, ratio {(imp - fixed) / add:.1f}")
for n in (1000, 10000):
    imp, change = b[f"BM_CfgBackupImportOver/{n}"], b[f"BM_CfgBackupUserSetChange/{n}"]
    print(f"import of {n:,} onto accounts holding the users: {imp:.2f} s; one user transaction "
          f"changing the {n:,} users: {change:.2f} s; ratio {imp / change:.1f}")
PY
