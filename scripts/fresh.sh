#!/usr/bin/env bash
# The fresh-machine check: a minimal Debian 12 root (debootstrap, variant minbase) that holds
# nothing but the repository's files, in which the README's two commands run as root. It catches
# what a machine that has built the project before hides: a package that only came as a
# recommendation, a locale, a file that only the build folder had.
#
#   scripts/fresh.sh [--keep] [--no-ccache] [--new-base]
#
#   --keep       leave the root in place afterwards (to look into a failure); the next run
#                starts from a new one all the same
#   --no-ccache  compile everything in the root; by default the caller's ccache folder is lent to
#                it, which changes no result (ccache hashes compiler and input) but saves hours
#   --new-base   make the pristine base again instead of unpacking the cached one
#
# Works in $KELDORA_FRESH_DIR (default /var/tmp/keldora-fresh): base-bookworm-<arch>.tar (the
# pristine root right after debootstrap), apt/ (the packages the root downloaded, kept for the
# next run) and root/ (this run's root). Needs root; installs debootstrap when it is missing.
# Packages come from the Debian mirror this machine's apt is configured with.
set -euo pipefail
repo=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)

keep= ccache=1 new_base=
for a in "$@"; do
    case $a in
        --keep) keep=1 ;;
        --no-ccache) ccache= ;;
        --new-base) new_base=1 ;;
        *) echo "usage: $0 [--keep] [--no-ccache] [--new-base]" >&2; exit 2 ;;
    esac
done
if [ "$(id -u)" -ne 0 ]; then
    echo "fresh: needs root (debootstrap, chroot and mounts)" >&2
    exit 1
fi

suite=bookworm
arch=$(dpkg --print-architecture)
work=${KELDORA_FRESH_DIR:-/var/tmp/keldora-fresh}
root=$work/root
base=$work/base-$suite-$arch.tar
mkdir -p "$work" "$work/apt"
exec 9>"$work/lock"
flock -n 9 || { echo "fresh: another run holds $work/lock" >&2; exit 1; }

started=$(date +%s)
step() { echo "== fresh [$(( $(date +%s) - started ))s] $*"; }

# mirror_for and prepare_root
source "$repo/scripts/debian-root.sh"
mirror=$(mirror_for $suite | head -n 1)
security=$(mirror_for $suite-security | head -n 1)
if [ -z "$mirror" ]; then
    echo "fresh: no Debian source for $suite in /etc/apt/sources.list*" >&2
    exit 1
fi
step "mirror $mirror${security:+, security $security}"

missing=()
for p in debootstrap debian-archive-keyring; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
    step "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cleanup() {
    local rc=$?
    set +e
    release_root "$root" "$keep" fresh
    step "finished with exit code $rc"
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -e "$root" ]; then
    [ -z "$(mounts_below "$root")" ] || { echo "fresh: $root is still mounted" >&2; mounts_below "$root" >&2; exit 1; }
    step "removing the previous root"
    rm -rf --one-file-system "$root"
fi
mkdir -p "$root"
if [ -s "$base" ] && [ -z "$new_base" ]; then
    step "unpacking the pristine base $base"
    tar -C "$root" --numeric-owner -xpf "$base"
else
    step "debootstrap --variant=minbase $suite"
    debootstrap --variant=minbase --arch="$arch" "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
        { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
    tar -C "$root" --numeric-owner -cpf "$base.part" . && mv "$base.part" "$base"
fi

step "preparing the root"
prepare_root "$root" "$mirror" "$security" "$suite"

step "copying the repository's files"
mkdir -p "$root/root/keldora"
(cd "$repo" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -C "$root/root/keldora" -xf -
# Shared test material lies beside the repository, as in CI.
[ -d "$repo/../shared/fixtures" ] && mkdir -p "$root/root/shared" &&
    cp -r "$repo/../shared/fixtures" "$root/root/shared/"

mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
mount --bind "$work/apt" "$root/var/cache/apt/archives"
if [ -n "$ccache" ]; then
    host_ccache=$(ccache -k cache_dir 2>/dev/null || true)
    if [ -n "$host_ccache" ]; then
        mkdir -p "$host_ccache" "$root/root/.cache/ccache"
        mount --bind "$host_ccache" "$root/root/.cache/ccache"
        step "lending the ccache folder $host_ccache"
    fi
fi

in_root() {
    chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" \
        PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /bin/bash -c "$1"
}
# Both commands run even when the first fails: the second tells more than a stop would.
failed=()
for command in run test; do
    step "./dev.sh $command"
    in_root "cd /root/keldora && ./dev.sh $command" || failed+=("./dev.sh $command (exit code $?)")
done
if [ ${#failed[@]} -ne 0 ]; then
    step "failed: ${failed[*]}"
    exit 1
fi
step "both commands passed"
