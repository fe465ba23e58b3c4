# Shared by the scripts that make a Debian root from this machine's apt sources (fresh.sh,
# package_check.sh); sourced, not run.

# The first source of this machine's apt that serves the suite SUITE (one-line and deb822 forms).
mirror_for() {
    local want=$1
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        awk -v s="$want" '$1 == "deb" { i = 2
                                          if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
                                          if ($(i + 1) == s) { print $i; exit } }'
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk -v s="$want" 'function flush() { if (deb && uri != "" && suites ~ ("(^| )" s "( |$)")) { print uri; deb = 0; exit }
                                              deb = 0; uri = ""; suites = "" }
                          /^[ \t]*$/ { flush(); next }
                          tolower($1) == "types:" { deb = ($0 ~ /[ \t]deb([ \t]|$)/) }
                          tolower($1) == "uris:" { uri = $2 }
                          tolower($1) == "suites:" { $1 = ""; suites = $0; sub(/^ /, "", suites) }
                          END { flush() }'
}
# Writes into the root ROOT what its apt, its name lookup and its service starts need, from this
# machine's settings (mirror MIRROR, security mirror SECURITY, suite SUITE).
prepare_root() {
    local root=$1 mirror=$2 security=$3 suite=$4
    {
        echo "deb $mirror $suite main"
        echo "deb $mirror $suite-updates main"
        [ -n "$security" ] && echo "deb $security $suite-security main"
    } >"$root/etc/apt/sources.list"
    # What this machine's apt needs to reach its mirror (a proxy, a snapshot's dates) applies there too.
    apt-config dump | grep -E '^Acquire::(Check-Valid-Until|Check-Date|https?::Proxy) ' \
        >"$root/etc/apt/apt.conf.d/90fresh-host" || true
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    # What the installer writes on every Debian machine and debootstrap leaves out: without it
    # "localhost" does not resolve.
    if [ ! -s "$root/etc/hosts" ]; then
        printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
            "$(cat "$root/etc/hostname" 2>/dev/null || echo debian)" >"$root/etc/hosts"
        printf 'ff02::1\tip6-allnodes\nff02::2\tip6-allrouters\n' >>"$root/etc/hosts"
    fi
    # A booted machine starts the services a package brings; a root without an init system must not
    # (they would outlive the run and hold its mounts).
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
}

# Mount points below the root ROOT, deepest first.
mounts_below() {
    awk -v r="$1" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}
# Ends what runs in the root ROOT (daemons of a run hold its mounts), unmounts everything below
# it and removes it unless KEEP is set; a root still mounted is left in place and named. NAME
# starts the message.
release_root() {
    local root=$1 keep=$2 name=$3 p m
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -9 "${p#/proc/}" 2>/dev/null
    done
    for m in $(mounts_below "$root"); do umount "$m" 2>/dev/null || umount -l "$m"; done
    if [ -n "$(mounts_below "$root")" ]; then
        echo "$name: still mounted below $root, left in place:" >&2
        mounts_below "$root" >&2
    elif [ -z "$keep" ]; then
        rm -rf --one-file-system "$root"
    fi
}
