#!/usr/bin/env bash
# The package on a clean machine: checks the .deb's contents here (every expected file, the
# unit, the man pages rendered with man -l, lintian's verdict), then installs it with
# `apt install ./…deb` in a new minimal Debian 12 root (the cached pristine base of fresh.sh)
# and checks that apt pulled its dependencies, that every program and library finds its
# libraries, that the fax printer is in CUPS and prints into a user's spool folder, that
# `xdg-open tel:…` reaches a running client on a virtual display, and that purging leaves
# nothing of the package behind: a second install and purge must leave the very same files as
# the first purge, and no file outside the users' homes may name the package.
#
#   scripts/package_check.sh [--keep] [DEB]     (default DEB: the newest in build/package)
#
# Needs root and $KELDORA_FRESH_DIR/base-bookworm-<arch>.tar (./dev.sh fresh makes it once).
set -euo pipefail
repo=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
# mirror_for and prepare_root
source "$repo/scripts/debian-root.sh"

keep= deb=
for a in "$@"; do
    case $a in
        --keep) keep=1 ;;
        -*) echo "usage: $0 [--keep] [DEB]" >&2; exit 2 ;;
        *) deb=$a ;;
    esac
done
[ -n "$deb" ] || deb=$(ls -t "$repo"/build/package/keldora-client_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] && [ -f "$deb" ] || { echo "package-check: no package; run ./dev.sh package" >&2; exit 2; }
deb=$(readlink -f "$deb")
if [ "$(id -u)" -ne 0 ]; then
    echo "package-check: needs root (chroot and mounts)" >&2
    exit 1
fi

suite=bookworm
arch=$(dpkg --print-architecture)
work=${KELDORA_FRESH_DIR:-/var/tmp/keldora-fresh}
base=$work/base-$suite-$arch.tar
root=$work/package-root
[ -s "$base" ] || { echo "package-check: no base $base; ./dev.sh fresh makes it" >&2; exit 1; }
exec 9>"$work/lock"
flock -n 9 || { echo "package-check: another run holds $work/lock" >&2; exit 1; }

started=$(date +%s)
step() { echo "== package-check [$(( $(date +%s) - started ))s] $*"; }
failures=()
fail() { echo "FAILED: $*" >&2; failures+=("$*"); }
check() { local what=$1; shift; if "$@"; then echo "ok: $what"; else fail "$what"; fi; }

# ---- The package's contents, here ----------------------------------------------------------------
step "contents of $(basename "$deb")"
contents=$(mktemp -d /tmp/keldora-pkgcheck.XXXXXX)
dpkg-deb -x "$deb" "$contents"
expected=(
    usr/bin/zorvclient usr/lib/keldora/zorvclient usr/bin/zorvreg usr/bin/keldora-telephony
    usr/bin/keldora-dial usr/sbin/keldora-faxd usr/bin/faxdoc usr/bin/zorvcontacts
    usr/sbin/portlinker usr/bin/deploykit-run usr/lib/keldora/deploykit-run
    usr/lib/keldora/deploykit-dialog usr/bin/faxprint usr/lib/keldora/zorvfax
    usr/share/ppd/keldora/ZORVClient-Drucker.ppd usr/lib/keldora/libcontacts.so
    usr/lib/keldora/telephony/callback.tsp usr/lib/keldora/faxbridge.so
    usr/lib/keldora/libdeploykit.so usr/lib/libkeldora-fax.so
    usr/lib/systemd/system/keldora-faxd.service
    usr/lib/systemd/user/keldora-telephony.socket usr/lib/systemd/user/keldora-telephony.service
    usr/share/applications/keldora-zorvclient.desktop
    usr/share/applications/keldora-zorvclient-tel.desktop
    usr/share/applications/keldora-zorvclient-spool.desktop
    etc/xdg/autostart/keldora-zorvclient.desktop
    usr/share/icons/hicolor/scalable/apps/keldora-zorvclient.svg
    usr/share/icons/hicolor/scalable/apps/keldora-zorvclient-faxadmin.svg
    usr/share/icons/hicolor/16x16/apps/keldora-zorvclient.png usr/share/icons/hicolor/16x16/apps/keldora-zorvclient-faxadmin.png
    usr/share/icons/hicolor/22x22/apps/keldora-zorvclient.png usr/share/icons/hicolor/22x22/apps/keldora-zorvclient-faxadmin.png
    usr/share/icons/hicolor/24x24/apps/keldora-zorvclient.png usr/share/icons/hicolor/24x24/apps/keldora-zorvclient-faxadmin.png
    usr/share/icons/hicolor/32x32/apps/keldora-zorvclient.png usr/share/icons/hicolor/32x32/apps/keldora-zorvclient-faxadmin.png
    usr/share/icons/hicolor/48x48/apps/keldora-zorvclient.png usr/share/icons/hicolor/48x48/apps/keldora-zorvclient-faxadmin.png
    usr/share/icons/hicolor/64x64/apps/keldora-zorvclient.png usr/share/icons/hicolor/64x64/apps/keldora-zorvclient-faxadmin.png
    usr/share/icons/hicolor/128x128/apps/keldora-zorvclient.png usr/share/icons/hicolor/128x128/apps/keldora-zorvclient-faxadmin.png
    usr/share/icons/hicolor/256x256/apps/keldora-zorvclient.png usr/share/icons/hicolor/256x256/apps/keldora-zorvclient-faxadmin.png
    usr/share/doc/keldora-client/copyright
)
for f in "${expected[@]}"; do [ -e "$contents/$f" ] || fail "the package lacks /$f"; done
# A man page for every command-line program, and each renders without a warning.
for p in zorvclient zorvreg keldora-telephony keldora-dial faxdoc zorvcontacts deploykit-run faxprint; do
    page=$contents/usr/share/man/man1/$p.1.gz
    [ -f "$page" ] || { fail "no man page for $p"; continue; }
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $p.1"
    [ -z "$out" ] || fail "man -l $p.1 warns: $out"
done
for p in portlinker keldora-faxd; do
    page=$contents/usr/share/man/man8/$p.8.gz
    [ -f "$page" ] && LC_ALL=C.UTF-8 man --warnings -l "$page" >/dev/null 2>&1 || fail "man page $p.8"
done
for s in postinst prerm postrm; do
    dpkg-deb -I "$deb" "$s" | sh -n || fail "maintainer script $s does not parse"
done
if command -v lintian >/dev/null; then
    lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>/dev/null || true)
    echo "$lintian_out" | sed 's/^/  lintian: /'
    if echo "$lintian_out" | grep -q '^E: '; then fail "lintian reports errors"; fi
else
    echo "  lintian is not installed here: not run"
fi
rm -rf "$contents"

# ---- The clean root ------------------------------------------------------------------------------
mirror=$(mirror_for $suite | head -n 1)
security=$(mirror_for $suite-security | head -n 1)
[ -n "$mirror" ] || { echo "package-check: no Debian source for $suite" >&2; exit 1; }

cleanup() {
    local rc=$?
    set +e
    release_root "$root" "$keep" package-check
    step "finished with exit code $rc"
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -e "$root" ]; then
    [ -z "$(mounts_below "$root")" ] || { echo "package-check: $root is still mounted" >&2; exit 1; }
    rm -rf --one-file-system "$root"
fi
step "unpacking the pristine base"
mkdir -p "$root" "$work/apt"
tar -C "$root" --numeric-owner -xpf "$base"
prepare_root "$root" "$mirror" "$security" "$suite"
# The print server starts as it would on a booted machine (its own init script); nothing else.
printf '#!/bin/sh\ncase "$1" in cups) exit 0 ;; esac\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
mount --bind "$work/apt" "$root/var/cache/apt/archives"

in_root() {
    chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$1"
}
# A desktop user: runs the client, prints, opens the link.
as_user() {
    in_root "runuser -u erika -- env HOME=/home/erika XDG_RUNTIME_DIR=/run/user/1000 DISPLAY=:5 \
        XDG_CURRENT_DESKTOP= LANG=C.UTF-8 bash -c $(printf %q "$1")"
}
# Every file of the root except the kernel's, the temporary and the package cache's.
snapshot() {
    (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run \
        -o -path ./tmp -o -path ./var/cache/apt/archives \) -prune -o -print | sort) >"$1"
}
wait_for() {  # seconds, then a command that succeeds once the condition holds
    local limit=$1; shift
    for ((i = 0; i < limit * 5; i++)); do "$@" && return 0; sleep 0.2; done
    return 1
}

step "apt-get update"
in_root "apt-get update -qq"
in_root "useradd -m -u 1000 -s /bin/bash erika"
snapshot "$work/files-before"
cp "$deb" "$root/root/"
pkg=/root/$(basename "$deb")

step "apt install ./$(basename "$deb")"
check "apt install pulls the dependencies" in_root "apt-get install -y -q $pkg"
for dep in cups ghostscript libqt6widgets6 libdw1 pkexec; do
    check "dependency $dep installed" in_root "dpkg-query -W -f '\${Status}' $dep | grep -q 'install ok installed'"
done
check "no program or library misses a library" in_root '
    bad=0
    for f in $(dpkg -L keldora-client); do
        [ -f "$f" ] && [ ! -L "$f" ] && head -c 4 "$f" | grep -q ELF || continue
        if env -u LD_LIBRARY_PATH ldd "$f" | grep "not found"; then echo "$f"; bad=1; fi
    done
    exit $bad'
check "providers registered" in_root '
    [ "$(zorvreg --machine get TSP_Installed)" = 1 ] && [ "$(zorvreg --machine get FSP_Installed)" = 1 ]'
check "faxbridge registered from the package" in_root \
    "grep -q 'ImageName\"=\"/usr/lib/keldora/faxbridge.so' /etc/KELDORA/machine.reg"
check "the fax printer is in CUPS" in_root "lpstat -p ZORVClient-Drucker && lpinfo -v | grep -q zorvfax"
check "its backend as CUPS wants it" in_root \
    '[ "$(stat -c %U:%a /usr/lib/cups/backend/zorvfax)" = root:700 ]'
check "the unit is enabled" in_root \
    "[ -L /etc/systemd/system/multi-user.target.wants/keldora-faxd.service ]"
check "the telephony socket is enabled for every user" in_root \
    "[ -L /etc/systemd/user/sockets.target.wants/keldora-telephony.socket ]"
check "root's log folder is root's alone" in_root '
    [ "$(stat -c %U:%a /var/log/keldora)" = root:755 ] && [ ! -e /var/lib/KELDORA/log ]'
check "root's logs are root's, readable by its group" in_root '
    ls /var/log/keldora/*.log >/dev/null &&
    for f in /var/log/keldora/*; do [ "$(stat -c %U:%a "$f")" = root:640 ] || exit 1; done'
check "nothing in root's home" in_root "! ls -A /root/.config /root/.local 2>/dev/null | grep -q ."

step "printing a page to the fax printer as erika"
in_root "printf '%%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (Fax) show showpage\n' >/tmp/page.ps && chmod 644 /tmp/page.ps"
check "lp accepts the page" as_user "lp -d ZORVClient-Drucker -o fax-number=0301234 /tmp/page.ps"
check "the page lands in erika's spool folder" wait_for 60 \
    sh -c "ls '$root'/home/erika/.local/share/KELDORA/spool/*.kdj >/dev/null 2>&1"

step "xdg-open tel: with a running client (virtual display)"
in_root "apt-get install -y -q --no-install-recommends xvfb xauth trayer xdg-utils >/dev/null"
in_root "install -d -o erika -m 0700 /run/user/1000"
as_user "Xvfb :5 -nolisten tcp >/dev/null 2>&1 & echo \$! >/tmp/xvfb.pid"
wait_for 20 test -e "$root/tmp/.X11-unix/X5" || fail "Xvfb did not start"
as_user "trayer >/dev/null 2>&1 & zorvclient >/tmp/client.out 2>&1 &"
log=$root/home/erika/.local/share/KELDORA/log/zorvclient.log
check "the client runs" wait_for 60 grep -qs 'start ZORV-Client' "$log"
as_user "xdg-mime default keldora-zorvclient-tel.desktop x-scheme-handler/tel"
check "xdg-mime names the client's entry" as_user \
    '[ "$(xdg-mime query default x-scheme-handler/tel)" = keldora-zorvclient-tel.desktop ]'
as_user "xdg-open tel:%2B49-30-1234 >/tmp/xdg-open.out 2>&1 &"
check "xdg-open tel: reaches the client" wait_for 60 grep -q 'tel: link for +49-30-1234' "$log"
# The link's number window waits for an answer; the client ends as the user ends it.
for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] || continue
    tr '\0' ' ' <"$p/cmdline" 2>/dev/null | grep -q -- ' -url ' && kill "${p#/proc/}" 2>/dev/null
done
as_user "zorvclient -e" || true
check "the client ended" wait_for 30 grep -q 'stop ZORV-Client' "$log"
for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] || continue
    case $(readlink "$p/exe" 2>/dev/null) in */Xvfb|*/Xorg|*/trayer) kill "${p#/proc/}" ;; esac
done

step "apt purge keldora-client"
check "purge" in_root "apt-get purge -y -q keldora-client"
check "the fax printer is gone" in_root "! lpstat -p ZORVClient-Drucker 2>/dev/null"
# The scheduler writes its configuration a little after a change (the queue was there, so the file
# is there once it has written it).
check "CUPS has forgotten the queue" wait_for 90 \
    sh -c "[ -e '$root/etc/cups/printers.conf' ] && ! grep -qs ZORVClient-Drucker '$root/etc/cups/printers.conf'"
rm -f "$root$pkg"
snapshot "$work/files-after-purge"
# Files the package (or what it ran) left: none outside the users' homes may name it.
leftover=$(comm -13 "$work/files-before" "$work/files-after-purge" |
    grep -iE 'keldora|zorv|faxbridge|callback\.tsp|faxspool' | grep -v '^\./home/' || true)
[ -z "$leftover" ] || fail "purge left: $leftover"
# printers.conf.O is the scheduler's one backup of its previous configuration, which any deleted
# queue leaves there until its next change; it is the scheduler's file, not the package's.
named=$(in_root "grep -rIl -iE 'keldora|zorvclient' /etc /usr/share/applications /var/lib \
    --exclude-dir=dpkg --exclude-dir=apt --exclude=printers.conf.O 2>/dev/null" || true)
[ -z "$named" ] || fail "files still naming the package: $named"

step "second install and purge (dependencies in place)"
cp "$deb" "$root/root/"
check "second install" in_root "apt-get install -y -q $pkg >/dev/null"
check "the fax printer is in CUPS again" in_root "lpstat -p ZORVClient-Drucker >/dev/null"
check "second purge" in_root "apt-get purge -y -q keldora-client >/dev/null"
check "CUPS has forgotten the queue again" wait_for 90 \
    sh -c "[ -e '$root/etc/cups/printers.conf' ] && ! grep -qs ZORVClient-Drucker '$root/etc/cups/printers.conf'"
rm -f "$root$pkg"
snapshot "$work/files-after-second-purge"
changed=$(diff "$work/files-after-purge" "$work/files-after-second-purge" | grep '^[<>]' |
    grep -v -E '^. \./var/(log|cache|lib/apt|lib/dpkg)/' || true)
[ -z "$changed" ] || fail "an install and purge changed the files: $changed"

if [ ${#failures[@]} -ne 0 ]; then
    step "failed: ${#failures[@]} check(s)"
    printf '  %s\n' "${failures[@]}"
    exit 1
fi
step "every check passed"
