#!/usr/bin/env bash
# One entry for everything: installs the Debian packages the project needs (idempotent, as root),
# configures, builds, and runs the main job or the tests.
#
#   ./dev.sh run     build the programs and run the main job
#   ./dev.sh test    build with sanitizers and run every test
#   ./dev.sh deps    only install the packages
#   ./dev.sh build   only build the programs
#   ./dev.sh bench   build and run the benchmarks
#   ./dev.sh tsan    build the bridge, protocol and client tests with ThreadSanitizer and run them
#   ./dev.sh fresh   run the two commands above in a new minimal Debian 12 root (scripts/fresh.sh)
#   ./dev.sh package the Debian package build/package/keldora-client_<version>_<arch>.deb
#   ./dev.sh package-check  install, use and purge it in a new minimal Debian 12 root
#                    (scripts/package_check.sh)
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")"

PACKAGES=(
    # toolchain
    build-essential cmake ninja-build ccache pkg-config clang
    # clang's fuzzer and sanitizer runtimes: only a recommendation of clang, and we install
    # without recommendations
    libclang-rt-14-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev
    # libraries
    zlib1g-dev libminizip-dev libssl-dev libtiff-dev libpng-dev nlohmann-json3-dev libsqlite3-dev
    # tools the tests and the counterparts run
    unzip zip openssl libtiff-tools ghostscript cups cups-client cups-bsd libcups2-dev sfftobmp
    # the independent reader of personal folders files the contacts tests compare against
    pst-utils
    # windows: Qt 6 Widgets and SVG, the dialog font, a virtual display with a tray host
    qt6-base-dev qt6-svg-dev fonts-wine xvfb xauth trayer
    # the client: the login manager's shutdown block (sd-bus headers, a private bus in the tests),
    # keys for its windows in the tests and the main job
    libsystemd-dev dbus-daemon xdotool
    # a desktop without a notification area: a notification daemon on the tests' session bus,
    # and the bus tools that watch and ask it
    dunst dbus-bin
    # the user's passwords in the desktop's keyring (libsecret); its tests run a keyring daemon on
    # a private session bus and look at what it holds with secret-tool
    libsecret-1-dev gnome-keyring libsecret-tools
    # fax document output: the headline's font and renderer, and the tools that check and race
    # the PDF, TIFF and thumbnail writers
    libfreetype-dev libfontconfig-dev fonts-dejavu-core qpdf poppler-utils imagemagick
    # the crash reporter: unwinding and symbols; its tests open the dumps with gdb
    libdw-dev gdb
    # deploykit's firewall exception
    nftables
    # the desktop's link launcher: the tel: link test opens a link through it
    xdg-utils
    # the desktop files: the icons drawn from their SVG, and the check of the desktop entries
    librsvg2-bin desktop-file-utils
    # KXTP over HTTP with integrated logon: libcurl and GSS-API (Kerberos); the tests run a
    # private KDC
    libcurl4-openssl-dev libkrb5-dev krb5-kdc krb5-admin-server krb5-user
    # the Debian package: dpkg-deb and dpkg-shlibdeps
    dpkg-dev
)

deps() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "dev.sh: these packages are missing and installing them needs root: ${missing[*]}" >&2
        exit 1
    fi
    echo "dev.sh: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build() {
    local preset=$1
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
}

# Every fuzz target for a few seconds, from its seed corpus: a crash fails the test run.
fuzz_smoke() {
    local seconds=${KELDORA_FUZZ_SECONDS:-8}
    cmake --preset fuzz >/dev/null
    cmake --build --preset fuzz --target fuzz_all
    local work
    work=$(mktemp -d /tmp/keldora-fuzz.XXXXXX)
    for f in build/fuzz/fuzz/*_fuzz; do
        local name corpus
        name=$(basename "$f")
        corpus=$work/$name
        mkdir -p "$corpus"
        [ -d "fuzz/corpus/${name%_fuzz}" ] && cp -r "fuzz/corpus/${name%_fuzz}/." "$corpus/"
        if ! "$f" -max_total_time="$seconds" -artifact_prefix="$work/" "$corpus" >"$work/$name.log" 2>&1; then
            echo "dev.sh: fuzz target $name failed:" >&2
            tail -40 "$work/$name.log" >&2
            rm -rf "$work"
            return 1
        fi
        echo "fuzz target $name: $(grep -o 'Done [0-9]* runs' "$work/$name.log" | tail -1)"
    done
    rm -rf "$work"
}

case "${1:-run}" in
    deps) deps ;;
    build) deps; build dev ;;
    run)
        deps; build dev
        exec ./scripts/main-job.sh build/dev
        ;;
    test)
        deps; build test
        fuzz_smoke
        ctest --preset test -j "$(( $(nproc) * 2 ))"
        ;;
    tsan)
        # Its own build (about 45 minutes on two busy cores; the tests then take 2 minutes), so CI
        # does not run it every time.
        deps
        cmake --preset tsan >/dev/null
        cmake --build --preset tsan --target tests/bridge/all tests/protocol/all tests/client/all
        # ignore_noninstrumented_modules: Qt and the other system libraries are not built with
        # ThreadSanitizer, so their locks are invisible to it; their memory accesses through
        # intercepted calls (memcpy, realloc) are not checked, our own code's all are.
        export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp ignore_noninstrumented_modules=1 second_deadlock_stack=1"
        failed=()
        for d in bridge protocol client; do
            ctest --test-dir "build/tsan/tests/$d" --output-on-failure --timeout 600 \
                -j "$(nproc)" || failed+=("$d")
        done
        if [ ${#failed[@]} -ne 0 ]; then
            echo "dev.sh: ThreadSanitizer found problems in: ${failed[*]}" >&2
            exit 1
        fi
        ;;
    bench)
        deps; build bench
        for b in build/bench/bench/*_bench; do "$b"; done
        ;;
    fresh) shift; exec ./scripts/fresh.sh "$@" ;;
    package)
        # The programs of preset dev, installed stripped, as build/package/keldora-client_*.deb.
        deps; exec ./scripts/package.sh
        ;;
    package-check) shift; exec ./scripts/package_check.sh "$@" ;;
    *) echo "usage: $0 run|test|deps|build|bench|tsan|fresh|package|package-check" >&2; exit 2 ;;
esac
