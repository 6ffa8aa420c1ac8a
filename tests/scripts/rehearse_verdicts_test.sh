#!/bin/bash
# What the rehearsal tells an operator must hold for the run it rehearsed:
# which outcome of 17 and 20 it had, a killed run, a failed backup, a module
# with a table of its own, a run that updated nothing, a damaged system
# archive, images too large for the flash, every progress record, and the
# tool's own messages, each one line.
set -u
src="$1"; build="$2"
. "$src/tests/scripts/lib/rehearse_setup.sh"
value() { sed -n "s/^$1=\"\(.*\)\"$/\1/p" "$2"; }

# Each verdict one true line: the summary's meaning, the --watch line and the
# last line say what this run left, and nothing else reaches standard error
# (no shell notice of a killed run). A row: name, exit status, backup_kept,
# what the meaning says (a pattern; OUT stands for the results folder), then
# the rehearsal's arguments, which may override the default package.
cp -r "$tmp/pkg" "$tmp/pkg2"
head -c 300000 /dev/urandom > "$tmp/pkg2/rd.bin"
# An updater whose configuration migration cannot succeed (a file it must
# write is a folder), for the verdicts of 17.
mkdir "$tmp/b17"
for f in "$build"/*; do ln -s "$f" "$tmp/b17/"; done
rm "$tmp/b17/updater"
printf '#!/bin/bash\nmkdir -p /usr/qavo/etc/manutil.conf/x\nexec -a "$0" %q "$@"\n' "$build/updater" > "$tmp/b17/updater"
chmod 755 "$tmp/b17/updater"
# The pomlet edition's one model whose flash directory an update rewrites first.
printf 'unique="qavomark_powerpc_m4t7+_1hd"\nmajorversion="2"\nminorversion="0"\nbuildphase="3"\nbuildnumber="284"\n' > "$tmp/inst284"
mkdir "$tmp/pkg284" && cp "$tmp/pkg/zImage" "$tmp/pkg284/" && sed 's/284/520/' "$tmp/inst284" > "$tmp/pkg284/VERSION"
m4=(--package "$tmp/pkg284" --installed "$tmp/inst284" --edition pomlet)
n=0
verdict() {
    local name="$1" want="$2" kept="$3" o="$tmp/v$((n += 1))"
    local says="${4//OUT/$o}"
    shift 4
    "$src/sim/qavo-rehearse" --build "$build" --package "$tmp/pkg2" --installed "$tmp/installed" \
        --out "$o" --watch "$@" > "$o.said" 2> "$o.err"
    local rc=$? key meaning final
    key="$(value key "$o/summary")" meaning="$(value meaning "$o/summary")" final="$(value final "$o/summary")"
    check "$name: status $rc, backup_kept" '[ $rc = "$want" ] && grep -qx "backup_kept=\"$kept\"" "$o/summary"'
    check "$name: says [$meaning]" 'printf "%s\n" "$meaning" | grep -q -- "$says"'
    check "$name: the watch line and the last line say the same, stderr nothing" '
        grep -qxF "  failed ($final): $key: $meaning" "$o.said" &&
        grep -qxF "exit status $want ($key: $meaning)" "$o.said" && [ ! -s "$o.err" ]'
}
verdict "20, rolled back" 20 no '^writing the images failed; the flash was rolled back: every partition is as before$' \
    --sim "fault write mtd2 1 once" --sim "fault write mtd2 2 once" --sim "fault write mtd2 3 once"
verdict "20, roll-back failed" 20 yes '^writing the images failed and so did the roll-back.* (changed: zImage,FIS Directory); do not reboot: the backup of the old flash is in OUT/b@ckup ' \
    --sim "fault setfisentry mtd7 2 always"
verdict "17, rolled back" 17 no '^the configuration migration failed; the configuration and the flash were rolled back: every partition is as before$' \
    --build "$tmp/b17"
verdict "17, roll-back failed" 17 yes '^the configuration migration failed and so did the roll-back.*; do not reboot: the backup of the old flash is in OUT/b@ckup ' \
    --build "$tmp/b17" --sim "fault setfisentry mtd7 3 always"
verdict "20, directory recovery failed, written back" 20 no '^the flash directory recovery failed; the previous directory was written back and nothing else was written$' \
    "${m4[@]}" --sim "fault write mtd5 1 once" --sim "fault write mtd5 2 once" --sim "fault write mtd5 3 once"
verdict "20, directory recovery failed before any change" 20 no '^the flash directory recovery failed; the previous directory is in place and nothing else was written$' \
    "${m4[@]}" --sim "fault unlock mtd5 1 once"
verdict "20, directory recovery failed, not written back" 20 no '^the flash directory recovery failed and the previous directory could not be written back (changed: FIS Directory; no longer listed: RedBoot,.*): do not reboot; at its next power-up the chip is bricked: ' \
    "${m4[@]}" --sim "fault write mtd5 1 always"
# Every erase refused: the device still holds the previous directory, and
# the updater says so (it reads the device back before it speaks).
verdict "20, directory recovery failed, no erase took" 20 no '^the flash directory recovery failed; the previous directory is in place and nothing else was written$' \
    "${m4[@]}" --sim "fault erase mtd5 1 always"
check "no erase took: the chip as before" 'grep -qx "changed=\"\"" "$tmp/v$n/summary" && grep -qx "boots=\"restored\"" "$tmp/v$n/summary" &&
    grep -q "the previous directory is in place" "$tmp/v$n/updater.out"'
# Killed after the recovery erased the directory: nothing lists the
# partitions any more and the unit does not start.
verdict "killed after the directory recovery's erase" 137 no '^ended by signal 9 (SIGKILL) before the update ended, after it changed FIS Directory; no longer listed: RedBoot,.*: do not reboot; no backup of the old flash was kept; at its next power-up the chip is bricked: ' \
    "${m4[@]}" --sim "kill 2 updater"
check "killed after the erase: summary" 'grep -qx "changed=\"FIS Directory\"" "$tmp/v$n/summary" &&
    grep -qx "erases=\"mtd5:1\"" "$tmp/v$n/summary" && grep -qx "boots=\"bricked\"" "$tmp/v$n/summary"'
# The roll-back put every byte back, but a read of its read-back failed: the
# updater keeps the backup and cannot say; the chip shows it was done.
verdict "20, roll-back whose read-back fails" 20 yes '^writing the images failed; the flash was rolled back: every partition is as before, judged from the chip (the chip is byte for byte as before), though the updater could not confirm it .*; it kept the backup of the old flash in OUT/b@ckup ' \
    --sim "fault write mtd2 1 once" --sim "fault write mtd2 2 once" --sim "fault write mtd2 3 once" \
    --sim "fault read mtd1 151 always"
check "read-back fails: nothing changed" 'grep -qx "changed=\"\"" "$tmp/v$n/summary" && cmp -s "$tmp/v$n/chip.before" "$tmp/v$n/chip.after"'
# Status 2 comes at the very end, whatever the run did: the chip says what
# that was, and the updater's own last line on its terminal is quoted.
told() { sed -n 's/^updater: \(failed with .*\)$/\1/p' "$tmp/v$n/updater.out" | tail -n 1; }
verdict "2, after a failed roll-back" 2 yes '^returning to the starting directory failed; judged from the chip the flash is neither old nor new: at its next power-up the chip is mixed: .*: do not reboot; the backup of the old flash is in OUT/b@ckup .*; the updater said: failed with 2 ' \
    --sim "fault setfisentry mtd7 2 always" --sim "fchdir errno 13"
check "2, after a failed roll-back: the updater quoted" '[ -n "$(told)" ] && value meaning "$tmp/v$n/summary" | grep -qF "; the updater said: $(told)"'
verdict "2, after a completed update" 2 no '^returning to the starting directory failed; judged from the chip the new system is in place (every partition holds the package.s image); the updater said: failed with 2 ' \
    --sim "fchdir errno 13"
check "2, after a completed update: the updater quoted" 'value meaning "$tmp/v$n/summary" | grep -qF "; the updater said: $(told)" &&
    grep -qx "boots=\"updated\"" "$tmp/v$n/summary"'
verdict "killed with partitions changed" 137 yes '^ended by signal 9 (SIGKILL) before the update ended, after it changed zImage: do not reboot; the backup of the old flash is in OUT/b@ckup ' \
    --sim "kill 3 updater"
verdict "killed before any change" 137 yes '^ended by signal 9 (SIGKILL); nothing on the flash changed$' \
    --sim "kill 1 updater"
verdict "15, NOR chip" 15 partial '^the backup of the flash partitions failed and nothing was written: every partition is as before; the backup left in OUT/b@ckup is partial, not the old flash$' \
    --sim "fault read mtd3 1 always"
verdict "15, M-Systems module" 15 partial '^the backup of the flash partitions failed and nothing was written: every partition is as before; the backup left in OUT/b@ckup is partial, not the old flash$' \
    --sim "msys on" --sim "fault read mtd3 1 always"
# Pomlet units (its default chip has a unit's layout: the boot loader lies
# behind the kernel, the RAM disk behind the boot loader): a kernel 48,032
# bytes over its partition, with room only behind the boot loader, or with
# a RAM disk grown as well and no room at all (the boot loader's image
# smaller, so that all of them together are not more than the flash). The status stays 20; the
# verdict says the images do not fit and nothing was written.
printf 'unique="qavomark_ixp420_pomlet"\nmajorversion="2"\nminorversion="0"\nbuildphase="3"\nbuildnumber="500"\n' > "$tmp/instp"
mkdir "$tmp/pkgp" && sed 's/500/520/' "$tmp/instp" > "$tmp/pkgp/VERSION"
head -c 900000 /dev/urandom > "$tmp/pkgp/zImage" && head -c 300000 /dev/urandom > "$tmp/pkgp/rd.bin"
cp -r "$tmp/pkgp" "$tmp/pkgp2" && head -c 730896 /dev/urandom > "$tmp/pkgp2/rd.bin"
# A small boot loader keeps the blocks of all images within the flash.
head -c 60000 /dev/urandom > "$tmp/pkgp2/RedBoot.msys"
pom=(--installed "$tmp/instp" --edition pomlet)
verdict "20, pomlet: kernel too large for the layout" 20 no '^the images do not fit this unit.s flash layout (image \[zImage\] is 48032 bytes larger than its partition \[zImage\]; the room lies behind the boot loader \[RedBoot\], which never moves): nothing was written: every partition is as before' \
    --package "$tmp/pkgp" "${pom[@]}"
check "pomlet, kernel: no erase, too_large says by how much" 'grep -qx "erases=\"\"" "$tmp/v$n/summary" &&
    grep -qx "too_large=\"for this unit.s layout; over their partitions: zImage by 48032 bytes; the room lies behind the boot loader \[RedBoot\], which never moves\"" "$tmp/v$n/summary"'
verdict "20, pomlet: negative balance" 20 no '^the images do not fit this unit.s flash layout (image \[zImage\] is 48032 bytes larger than its partition \[zImage\], image \[rd.bin\] is 10000 bytes larger than its partition \[rd.gz\]; the partitions that may give room have 0 bytes to spare): nothing was written' \
    --package "$tmp/pkgp2" "${pom[@]}"
check "pomlet, negative balance: no erase" 'grep -qx "erases=\"\"" "$tmp/v$n/summary"'
# A power cut: the verdict names the cut and what it hit, and judges the
# chip as the unit boots it, not by what the updater said after it.
verdict "power cut in the directory-entry rewrite" 20 yes '^the power was cut (cut 20: mtd7 directory-entry rewrite (flash_base 0xff840000, size 0x200000)); at its next power-up the chip is unbootable: \[zImage\] ' \
    --package "$tmp/pkg" --sim "cut 20"
check "power cut: summary" 'grep -qx "boots=\"unbootable\"" "$tmp/v$n/summary" && ! grep -q "roll-back\|contact support" "$tmp/v$n.said"'
# The updater programs a chunk from its first to its last byte that differs
# from the erased flash: an image without 0xFF bytes makes the first request
# the whole first chunk, whatever the random bytes.
cp -r "$tmp/pkg" "$tmp/pkgrb" && head -c 200000 /dev/urandom | tr '\377' '\376' > "$tmp/pkgrb/RedBoot.msys"
verdict "power cut in the boot loader's first write" 20 yes '^the power was cut (cut 1: mtd0 write at offset 0x0, length 0x4000); at its next power-up the chip is bricked: \[RedBoot\] .*: nothing starts' \
    --package "$tmp/pkgrb" --sim "cut 1"
# An updater started after a command of its own in the appliance root.
wrap() { # folder command
    mkdir "$1"
    for f in "$build"/*; do ln -s "$f" "$1/"; done
    rm "$1/updater"
    printf '#!/bin/bash\n%s\nexec -a "$0" %q "$@"\n' "$2" "$build/updater" > "$1/updater"
    chmod 755 "$1/updater"
}
# /var/log full: the update log cannot say the backup is kept, the system
# log does.
wrap "$tmp/blog" 'mount -t tmpfs -o size=64k tmpfs /var/log && head -c 1m /dev/zero > /var/log/fill 2> /dev/null; true'
verdict "20, roll-back failed, /var/log full" 20 yes '^writing the images failed and so did the roll-back.* (changed: zImage,FIS Directory); do not reboot: the backup of the old flash is in OUT/b@ckup ' \
    --build "$tmp/blog" --sim "fault setfisentry mtd7 2 always"
verdict "20, group update" 20 no '^writing the images failed and the flash was not rolled back (changed: zImage,FIS Directory; a group update makes no backup and no roll-back): do not reboot; at its next power-up the chip is mixed: ' \
    --sim "fault write mtd2 1 always" -- -g
# A FIFO planted at the message file, which a run ending 20 never writes:
# the rehearsal neither blocks on it nor copies it.
wrap "$tmp/bfifo" 'mkfifo /tmp/update.message'
timeout 600 "$src/sim/qavo-rehearse" --build "$tmp/bfifo" --package "$tmp/pkg2" --installed "$tmp/installed" \
    --out "$tmp/fifo" --sim "fault write mtd2 1 always" > /dev/null 2>&1
rc=$?
check "a FIFO at the message file: the rehearsal ends" '[ $rc = 20 ] && [ ! -e "$tmp/fifo/update.message" ] &&
    grep -qx "status=\"20\"" "$tmp/fifo/summary"'
check "key 22 names both causes" '"$report" key 22 | grep -q "default file system cannot be stored; or no lock can be taken: /tmp/lock "'
check "key 20 alone names every outcome" '"$report" key 20 | grep -q "unless the update log says the backup is kept"'

# A module with a table of its own, a RAM disk reaching past where the
# power-up table puts the library archive: judged by the unit's table, the
# archive is untouched.
cp -r "$tmp/pkg" "$tmp/pkg5"
head -c 3000000 /dev/urandom > "$tmp/pkg5/rd.bin"
"$src/sim/qavo-rehearse" --build "$build" --package "$tmp/pkg5" --installed "$tmp/installed" \
    --sim "msys on" --sim "msys-parts 16 160 224 512 8 16 4 4" --out "$tmp/ms" > /dev/null 2>&1
rc=$?
check "module with its own table" '[ $rc = 0 ] && grep -qx "changed=\"zImage,rd.gz\"" "$tmp/ms/summary" &&
    value unchanged "$tmp/ms/summary" | grep -q "^RedBoot,AllLib.tgz,"'

# -h updates nothing and says so.
rehearse --installed "$tmp/installed" --out "$tmp/h" --watch -- -h > "$tmp/h.said" 2>&1
rc=$?
check "-h: nothing updated" '[ $rc = 0 ] && grep -qx "key=\"(no update)\"" "$tmp/h/summary" &&
    grep -qx "final=\"A:0\"" "$tmp/h/summary" && grep -q "^  ended (A:0): " "$tmp/h.said" &&
    ! grep -q "upgrade_success\|update completed" "$tmp/h.said"'

# A system archive cut short: the update completes, the summary says the
# archive does not read whole.
cp -r "$tmp/pkg" "$tmp/pkg3"
mkdir -p "$tmp/arch/etc" && head -c 200000 /dev/urandom > "$tmp/arch/etc/data"
tar -czf "$tmp/whole.tgz" -C "$tmp/arch" etc
head -c 100 "$tmp/whole.tgz" > "$tmp/pkg3/hda1.tgz"
rehearse --installed "$tmp/installed" --package "$tmp/pkg3" --out "$tmp/ar" > "$tmp/ar.said" 2>&1
rc=$?
check "cut archive named" '[ $rc = 0 ] && value archive "$tmp/ar/summary" | grep -q "^damaged: " &&
    grep -q "^warning: the system archive hda1.tgz does not read whole" "$tmp/ar.said"'
cp "$tmp/whole.tgz" "$tmp/pkg3/hda1.tgz"
rehearse --installed "$tmp/installed" --package "$tmp/pkg3" --out "$tmp/ar2" > "$tmp/ar2.said" 2>&1
check "whole archive" 'grep -qx "archive=\"whole\"" "$tmp/ar2/summary" && ! grep -q warning "$tmp/ar2.said"'
# A volume without room for it: the update stands, and the verdict says
# where the archive is, as the updater does.
wrap "$tmp/bsmall" 'mkdir -p /volume2 && mount -t tmpfs -o size=64k tmpfs /volume2'
rehearse --installed "$tmp/installed" --package "$tmp/pkg3" --build "$tmp/bsmall" --out "$tmp/ar3" -- -v /volume2 > "$tmp/ar3.said" 2>&1
rc=$?
check "archive not moved: told" '[ $rc = 0 ] && grep -qx "exit status 0 (upgrade_success: the update completed; The system archive was not moved to /volume2/QavoUpgrade.tar.gz (No space left on device); the whole archive is /volume1/upd@te/hda1.tgz)" "$tmp/ar3.said"'

# A kernel larger than the whole flash: 19, with the image and its excess
# named in the system log and the summary. The full chip's directory gives
# the flash 0x800000 bytes; every row but the kernel keeps its blocks.
cp -r "$tmp/pkg" "$tmp/pkg4"
head -c 8388608 /dev/zero > "$tmp/pkg4/zImage"
rehearse --installed "$tmp/installed" --package "$tmp/pkg4" --out "$tmp/big" > /dev/null 2>&1
rc=$?
check "too large: 19 and the image named" '[ $rc = 19 ] &&
    grep -q "image \[zImage\] of partition \[zImage\] is 6291456 bytes larger than its partition" "$tmp/big/syslog" &&
    value too_large "$tmp/big/summary" | grep -qx "together by [0-9]* bytes; over their partitions: zImage by 6291456 bytes"'
# Two grown images, one erase block too much together (the library archive
# has three to spare): each alone would fit if shrunk by that block, so the
# excess is named once, for both, with what each grew by.
cp -r "$tmp/pkg" "$tmp/pkg6"
head -c $((0x240000)) /dev/zero > "$tmp/pkg6/zImage"
head -c $((0x340000)) /dev/zero > "$tmp/pkg6/rd.bin"
rehearse --installed "$tmp/installed" --package "$tmp/pkg6" --out "$tmp/big2" > "$tmp/big2.said" 2>&1
rc=$?
check "two grown images: the excess together, each one's growth" '[ $rc = 19 ] &&
    grep -qx "too_large=\"together by 131072 bytes; over their partitions: zImage by 262144 bytes, rd.bin by 262144 bytes\"" "$tmp/big2/summary" &&
    grep -qx "too large for the flash: the images exceed it together by 131072 bytes; over their partitions: zImage by 262144 bytes, rd.bin by 262144 bytes" "$tmp/big2.said"'
head -c $((0x220000)) /dev/zero > "$tmp/pkg6/zImage"
rehearse --installed "$tmp/installed" --package "$tmp/pkg6" --out "$tmp/big3" > /dev/null 2>&1
check "shrunk by the excess, the kernel alone: it updates" '[ $? = 0 ]'

# Every record written, into a file: one line per change of record.
rehearse --installed "$tmp/installed" --out "$tmp/w" --watch > "$tmp/w.said" 2>&1
want="$(cut -d: -f1,2 "$tmp/w/progress.records" | uniq | wc -l)"
got="$(grep -cE "^  [APCR]:-?[0-9]+ " "$tmp/w.said")"
check "every record shown" '[ "$want" -gt 20 ] && [ "$got" = "$want" ] && grep -q "^  P:100 flash$" "$tmp/w.said"'
# On a terminal the bars end where the run ended: flash at 100, ready full.
script -qec "$(printf '%q ' "$src/sim/qavo-rehearse" --build "$build" --package "$tmp/pkg" \
    --installed "$tmp/installed" --out "$tmp/t" --watch)" /dev/null > "$tmp/tty" 2>&1
check "bars end at their final state" 'tr "\r" "\n" < "$tmp/tty" | grep -q " 100  P flash" &&
    tr "\r" "\n" < "$tmp/tty" | grep -q "\[#\{50\}\]    0  R ready"'
check "no refused driver buffer on a unit's kernel" '! grep -q "fail to malloc mtd driver buffer" "$tmp/w/syslog"'

# The tool's own messages: one line each, saying what is wrong.
said() { rehearse "$@" > "$tmp/out.said" 2>&1; echo "$? $(wc -l < "$tmp/out.said")"; }
check "a missing value named" '[ "$(said --installed --image "$tmp/x.bin")" = "125 1" ] &&
    grep -q "^qavo-rehearse: --installed needs a value, but --image follows it" "$tmp/out.said"'
check "unknown --sim keyword" '[ "$(said --installed "$tmp/installed" --out "$tmp/s1" --sim "bogus line")" = "125 1" ] &&
    grep -q "^qavo-rehearse: --sim \"bogus line\": .*unknown keyword \"bogus\"" "$tmp/out.said"'
check "bad --sim line of a known keyword" '[ "$(said --installed "$tmp/installed" --out "$tmp/s2" --sim "uptime soon")" = "125 1" ]'
check "a fault line on a device the chip lacks" '[ "$(said --installed "$tmp/installed" --out "$tmp/s3" --sim "fault write mtd9 1")" = "125 1" ] &&
    grep -q "^qavo-rehearse: --sim \"fault write mtd9 1\": no device mtd9 on this chip (mtd0, " "$tmp/out.said"'
check "a cut by a word, not a number" '[ "$(said --installed "$tmp/installed" --out "$tmp/s4" --sim "powercut abc")" = "125 1" ] &&
    grep -qx "qavo-rehearse: --sim \"powercut abc\": powercut takes a number of bytes (powercut N)" "$tmp/out.said"'
check "a lock line naming a device the chip lacks" '[ "$(said --installed "$tmp/installed" --out "$tmp/s5" --sim "lock mtd1 mtd9")" = "125 1" ] &&
    grep -q "^qavo-rehearse: --sim \"lock mtd1 mtd9\": no device mtd9 " "$tmp/out.said"'
check "module image with --edition pomlet" '[ "$(said --installed "$tmp/installed" --image "$tmp/ms/chip.after" --edition pomlet)" = "125 1" ] &&
    grep -q "is an M-Systems module (full edition), not pomlet" "$tmp/out.said"'
rehearse --installed "$tmp/installed" --out "$tmp/k" --sim "kill 2 updater" > "$tmp/k.said" 2>&1
rc=$?
check "a killed run: the status, no shell notice" '[ $rc = 137 ] && ! grep -qi "killed.*updater\|^.*: line [0-9]*:" "$tmp/k.said" &&
    grep -q "^exit status 137 ((killed): ended by signal 9" "$tmp/k.said"'
check "key 125 is the tool's own" '"$report" key 125 | grep -q "^(rehearsal): .*qavo-rehearse"'
check "report --help on stdout" '"$report" --help > "$tmp/help" 2> "$tmp/help.err" && grep -q "^usage: " "$tmp/help" && [ ! -s "$tmp/help.err" ]'

[ $fail = 0 ] && echo "rehearsal verdicts: ok"
exit $fail
