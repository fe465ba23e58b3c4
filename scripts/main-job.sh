#!/usr/bin/env bash
# The main job: shows the programs built so far working on a private sandbox tree. It ends with
# "== done" and exit 0 only when every step it shows did what it should.
set -euo pipefail
# The job and everything it starts read and write text as UTF-8: the number window's title has an
# umlaut. Without a UTF-8 locale (LANG unset means plain ASCII) xdotool cannot match that title,
# and the client, through Qt and Xlib, writes its legacy window name (WM_NAME) as UTF-8 bytes
# marked Latin-1. C.UTF-8 exists on every Debian; a caller's own UTF-8 locale is kept.
if [ "$(locale charmap 2>/dev/null)" != UTF-8 ]; then export LC_ALL=C.UTF-8; fi
failures=()
fail() { echo "FAILED: $*"; failures+=("$*"); }

# A virtual display: Xvfb takes a free number itself and tells it (-displayfd), so a display of
# another program on this machine, or of a root beside it that shares the abstract sockets, is
# never taken for ours. Sets DISPLAY and xvfb_pid; LOG gets Xvfb's messages.
start_xvfb() {
    local log=$1 numfile
    numfile=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$numfile" >"$log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -s "$numfile" ] && break; sleep 0.1; done
    export DISPLAY=":$(tr -dc 0-9 <"$numfile")"
    rm -f "$numfile"
}
bin=$(readlink -f "${1:-build/dev}")
sandbox=$(mktemp -d /tmp/keldora-run.XXXXXX)
trap 'rm -rf "$sandbox"; rm -f /dev/shm/*"$KELDORA_OBJECT_PREFIX"*' EXIT
export HOME=$sandbox/home XDG_CONFIG_HOME=$sandbox/home/.config XDG_DATA_HOME=$sandbox/home/.local/share
export XDG_STATE_HOME=$sandbox/home/.local/state XDG_RUNTIME_DIR=$sandbox/run TMPDIR=$sandbox/tmp
export KELDORA_MACHINE_ROOT=$sandbox/root
# Named shared objects of this run only; removed at the end.
export KELDORA_OBJECT_PREFIX="run$$_"
# The caller's session bus stays out of reach: the sandbox's passwords must not land in the
# caller's keyring. The job makes a keyring of its own below.
unset DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" "$KELDORA_MACHINE_ROOT"
chmod 700 "$XDG_RUNTIME_DIR"

echo "== built in $bin"
find "$bin" -maxdepth 3 -type f -executable ! -name '*.so' ! -path '*/CMakeFiles/*' | sort
zorvreg=$bin/tools/zorvreg/zorvreg
if [ -x "$zorvreg" ]; then
    echo "== zorvreg: the settings store from the command line"
    run() { echo "\$ zorvreg $*"; "$zorvreg" "$@"; }
    run --machine set FaxServerName sz fax.example.com
    run --machine set KXTPTimeout dword 900
    run get FaxServerName              # only the machine has it
    run --user set FaxServerName sz user.example.com
    run get FaxServerName              # the user scope comes first
    run --machine get FaxServerName
    run --user set 'Contacts\Options' dword 0x1e
    run --user set MRUFax multi 0301 0302
    run --user set WindowDataAdmin binary 0a000000140000002003000058020000
    echo 'S3cret!' | run --user set FaxServerPass password -
    run get KXTPTimeout
    run get 'contacts\options'
    run get MRUFax
    run get --password FaxServerPass
    run --user export
    run --machine export
    set +e
    run get NoSuchValue; echo "(exit $?)"
    run --user set X dword twelve 2>/dev/null; echo "(exit $?: usage)"
    set -e
fi
if [ -x "$zorvreg" ] && command -v gnome-keyring-daemon >/dev/null; then
    echo "== the user's passwords move into the session's keyring"
    # A keyring daemon on a private session bus where a desktop session has its bus; its login
    # keyring is opened with a password on standard input.
    bus="unix:path=$XDG_RUNTIME_DIR/bus"
    printf '%s\n' '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"' \
        ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">' \
        "<busconfig><type>session</type><listen>$bus</listen><auth>EXTERNAL</auth>" \
        '<policy context="default"><allow send_destination="*" eavesdrop="true"/>' \
        '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>' >"$sandbox/session.conf"
    printf 'main-job' | setsid dbus-run-session --config-file="$sandbox/session.conf" -- \
        gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    keyring_pid=$!
    keyring_up=false
    for _ in $(seq 100); do
        if DBUS_SESSION_BUS_ADDRESS=$bus dbus-send --session --dest=org.freedesktop.DBus \
            --print-reply /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
            string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
            keyring_up=true
            break
        fi
        sleep 0.1
    done
    if $keyring_up; then
        run get --password FaxServerPass
        grep -E 'keyring|user hive' "$XDG_DATA_HOME/KELDORA/log/zorvreg.log" | sed 's/^/  log: /'
        if "$zorvreg" --user get FaxServerPass >/dev/null 2>&1; then
            fail "FaxServerPass is still in the user hive"
        fi
        if command -v secret-tool >/dev/null; then
            DBUS_SESSION_BUS_ADDRESS=$bus secret-tool search --all setting FaxServerPass 2>&1 |
                grep -v '^secret = ' | sed 's/^/  keyring: /'
        fi
    else
        fail "the keyring daemon did not come up"
    fi
    kill -TERM -- "-$keyring_pid" 2>/dev/null || true
    wait "$keyring_pid" 2>/dev/null || true
    rm -f "$XDG_RUNTIME_DIR/bus"
    # The rest of the job runs without a keyring: the password goes back into the user hive.
    echo 'S3cret!' | "$zorvreg" --user set FaxServerPass password -
fi
server=$bin/counterparts/server/keldora-server
if [ -x "$server" ]; then
    echo "== keldora-server: the server simulator on loopback"
    mkdir -p "$sandbox/server"
    "$server" --kxtp-port 0 --tls-port 0 --state-dir "$sandbox/server" --delay-ms 300 \
        --journal "$sandbox/server/journal.jsonl" --store "$sandbox/server/faxes" >"$sandbox/server/out" 2>"$sandbox/server/err" &
    server_pid=$!
    for _ in $(seq 50); do grep -q '^listening' "$sandbox/server/out" && break; sleep 0.1; done
    cat "$sandbox/server/out"
    grep -q '^listening' "$sandbox/server/out" || { cat "$sandbox/server/err"; fail "the simulator did not start"; }
    port=$(sed -n 's/^listening kxtp=127.0.0.1:\([0-9]*\).*/\1/p' "$sandbox/server/out")
    ask() { # ask REQUEST FINAL: one request per connection, as the client does; FINAL is the
            # status line that must end the answer
        local answer=
        if exec 3<>"/dev/tcp/127.0.0.1/$port"; then
            printf '%b' "$1" >&3
            answer=$(timeout 10 cat <&3 | tr -d '\r' || true)
            exec 3<&-
        fi
        printf '%s\n' "$answer"
        grep -qx "$2" <<<"$answer" || fail "no \"$2\" in the simulator's answer"
    }
    echo "-- OPTIONS * KXTP/2.0"
    ask 'OPTIONS * KXTP/2.0\r\nConnection: Close\r\n\r\n' 'KXTP/2.0 200 OK'
    echo "-- a callback from 0301111 to 0409999"
    ask 'PUT tapi_callback.kdd KXTP/2.0\r\nFrom: 0301111\r\nTo: 0409999\r\nConnection: Close\r\n\r\n' \
        'KXTP/2.0 200 .*'
    echo "-- its journal"; cat "$sandbox/server/journal.jsonl" || fail "the simulator wrote no journal"
    tls_port=$(sed -n 's/^listening.* tls=127.0.0.1:\([0-9]*\).*/\1/p' "$sandbox/server/out")
    # The client trusts this self-signed server only through its pinned fingerprint.
    fingerprint=$(openssl x509 -in "$sandbox/server/keldora-server-cert.pem" -noout -fingerprint \
        -sha256 | sed 's/.*=//')
fi

faxprint=$bin/faxprinter/faxprint
if [ -x "$faxprint" ] && command -v gs >/dev/null; then
    echo "== faxprint: a printed page becomes a fax job in the spool folder"
    printf '%%!PS\n/Helvetica findfont 24 scalefont setfont 72 720 moveto (Testfax) show showpage\n' \
        >"$sandbox/page.ps"
    "$faxprint" --number 0409999 --name "Erika Mustermann" --title Testfax "$sandbox/page.ps" ||
        fail "faxprint"
    for f in "$XDG_DATA_HOME"/KELDORA/spool/*.kdj; do
        [ -e "$f" ] || { fail "faxprint left no job file"; break; }
        echo "-- $f"; tr -d '\r' <"$f"
    done
    command -v tiffinfo >/dev/null && tiffinfo "$XDG_DATA_HOME"/KELDORA/spool/*.tif 2>/dev/null |
        grep -E 'Image Width|Resolution|Compression' | sort -u
fi

client=$bin/client/app/zorvclient
if [ -x "$client" ]; then
    echo "== zorvclient: the tray client"
    log=$XDG_DATA_HOME/KELDORA/log/zorvclient.log
    pids=()
    stop_display() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
    trap 'stop_display; rm -rf "$sandbox"; rm -f /dev/shm/*"$KELDORA_OBJECT_PREFIX"*' EXIT
    own_display=
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
        # No desktop: a virtual display of our own with a tray host for the icon.
        start_xvfb "$sandbox/xvfb.log"
        pids+=("$xvfb_pid")
        trayer --edge top --align left --widthtype request --height 32 >"$sandbox/trayer.log" 2>&1 &
        pids+=($!)
        own_display=1
        echo "(virtual display $DISPLAY with trayer)"
    fi
    wait_log() {  # wait_log TEXT: up to 20 s for a log line
        for _ in $(seq 200); do grep -qF -- "$1" "$log" 2>/dev/null && return 0; sleep 0.1; done
        echo "(no \"$1\" in the log)"; return 1
    }
    mkdir -p "$KELDORA_MACHINE_ROOT/etc"
    cp /etc/os-release "$KELDORA_MACHINE_ROOT/etc/os-release" 2>/dev/null || true
    "$zorvreg" --machine set TSP_Installed dword 1 >/dev/null
    if [ -n "${server_pid:-}" ]; then
        echo "(the client talks to the simulator over TLS, its certificate pinned)"
        "$zorvreg" --user set FaxServerName sz 127.0.0.1 >/dev/null
        "$zorvreg" --machine set KXTPServerSSLPort dword "$tls_port" >/dev/null
        "$zorvreg" --machine set CryptConnection dword 1 >/dev/null
        "$zorvreg" --machine set KXTPServerCertSHA256 sz "$fingerprint" >/dev/null
        "$zorvreg" --user set LocalNr sz 0301111 >/dev/null
        # A location in Germany: "+49-30-12" is dialled in its national form 03012.
        "$zorvreg" --user set Country dword 49 >/dev/null
        "$zorvreg" --user set IDDPrefix sz 00 >/dev/null
        "$zorvreg" --user set CountryCode sz 49 >/dev/null
        "$zorvreg" --user set NDDPrefix sz 0 >/dev/null
    else
        "$zorvreg" --user set FaxServerName sz kx.example >/dev/null
    fi
    echo "\$ zorvclient &"
    "$client" >/dev/null 2>&1 &
    client_pid=$!
    wait_log "Server: " || fail "the client did not start"
    for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/hv_sprov_class" ] && break; sleep 0.1; done
    cat "$log"
    echo "\$ zorvclient        # a second start opens the first one's settings and ends"
    "$client" >/dev/null 2>&1 || fail "the second start ended with exit code $?"
    if wait_log "someone tried to start me again"; then tail -n 1 "$log"; else fail "the second start"; fi
    if [ -n "$own_display" ] && command -v xdotool >/dev/null; then
        echo "\$ zorvclient -url tel:%2B49-30-12   # the number window, answered with Return"
        "$client" -url 'tel:%2B49-30-12' >/dev/null 2>&1 &
        url_pid=$!
        for _ in $(seq 100); do
            w=$(xdotool search --onlyvisible --name '^Anruf ausführen$' 2>/dev/null | head -n 1 || true)
            [ -n "$w" ] && break; sleep 0.1
        done
        if [ -n "${w:-}" ]; then
            xdotool windowfocus --sync "$w" key Return || fail "xdotool could not answer the number window"
            wait "$url_pid" || fail "zorvclient -url ended with exit code $?"
            if [ -n "${server_pid:-}" ]; then
                wait_log "Status: " || fail "the callback has no status in the client's log"
                sleep 1
                echo "-- the client's log of the callback"
                grep -F -e "Status" -e "Error" -e "connect to server" "$log" || true
                echo "-- what the simulator received"
                grep -F tapi_callback "$sandbox/server/journal.jsonl" | tail -n 1 ||
                    fail "the simulator received no callback"
            fi
            mru=$("$zorvreg" get MRUPhone || true)
            echo "MRUPhone: $mru"
            [ -n "$mru" ] || fail "the number was not kept in MRUPhone"
        else
            kill "$url_pid" 2>/dev/null || true
            fail "the number window did not appear"
        fi
    fi
    bridge=$bin/tools/bridge-request/bridge-request
    if [ -x "$bridge" ] && [ -n "${server_pid:-}" ]; then
        echo "== a callback through the provider bridge, the client and the simulator"
        echo "\$ bridge-request --kind callback --from 0301111 --to 0409999   # acts as a provider"
        if "$bridge" --kind callback --from 0301111 --to 0409999; then
            echo "(exit code 0: FS_COMPLETED)"
        else
            fail "bridge-request ended with exit code $?"
        fi
        grep -E 'service provider started|TransmitFileThread|start callback' "$log" | tail -n 3
    fi
    echo "\$ zorvclient -e     # stops the running client"
    "$client" -e >/dev/null 2>&1 || fail "zorvclient -e ended with exit code $?"
    if wait "$client_pid"; then echo "(client ended with exit code 0)"; else fail "the client ended with exit code $?"; fi
    tail -n 3 "$log"
    stop_display
fi
# ---- Print to fax: a page printed to the fax printer reaches the simulator with nobody touching
# the client. The fax printer is a queue of a private cupsd (root only: its backend writes as the
# printing user); without it the page is handed over with faxprint, and the client, which spools
# only when it finds the fax printer, leaves the job where it is.
if [ -x "$client" ] && [ -n "${server_pid:-}" ]; then
    echo "== print to fax: a printed page goes to the server by itself"
    spool=$XDG_DATA_HOME/KELDORA/spool
    mkdir -p "$spool"
    rm -f "$spool"/*  # the faxprint job above, so that only this page goes out
    cups=$sandbox/cups
    cups_pid=
    fax_pids=()
    stop_fax() {
        for p in "${fax_pids[@]}"; do kill "$p" 2>/dev/null || true; done
        [ -n "$cups_pid" ] && { kill "$cups_pid" 2>/dev/null; wait "$cups_pid" 2>/dev/null || true; }
        cups_pid=
    }
    trap 'stop_fax; stop_display; rm -rf "$sandbox"; rm -f /dev/shm/*"$KELDORA_OBJECT_PREFIX"*' EXIT
    install=$bin/faxprinter/zorvfax-install
    if [ "$(id -u)" -eq 0 ] && command -v cupsd >/dev/null && [ -x "$install" ]; then
        mkdir -p "$cups"/{conf,spool/tmp,cache,state,log,bin/backend}
        for d in cgi-bin daemon driver filter monitor notifier; do ln -s "/usr/lib/cups/$d" "$cups/bin/$d"; done
        printf '%s\n' "Listen $cups/cups.sock" "Browsing Off" "WebInterface No" \
            "DefaultAuthType None" "<Location />" "  Order allow,deny" "  Allow all" "</Location>" \
            "<Policy default>" "  <Limit All>" "    Order deny,allow" "  </Limit>" "</Policy>" \
            >"$cups/conf/cupsd.conf"
        printf '%s\n' "ServerRoot $cups/conf" "RequestRoot $cups/spool" "TempDir $cups/spool/tmp" \
            "CacheDir $cups/cache" "StateDir $cups/state" "ServerBin $cups/bin" \
            "ErrorLog $cups/log/error_log" "AccessLog $cups/log/access_log" \
            "PageLog $cups/log/page_log" "Printcap $cups/printcap" "User lp" "Group lp" \
            "SystemGroup root" "FileDevice No" "SetEnv ZORVFAX_SPOOL $spool" \
            >"$cups/conf/cups-files.conf"
        cupsd -f -c "$cups/conf/cupsd.conf" -s "$cups/conf/cups-files.conf" >"$cups/log/out" 2>&1 &
        cups_pid=$!
        for _ in $(seq 100); do lpstat -h "$cups/cups.sock" -r >/dev/null 2>&1 && break; sleep 0.1; done
        if "$install" --cups-root "$cups/bin" --server "$cups/cups.sock" >"$cups/log/install" 2>&1; then
            echo "(a private cupsd with the queue ZORVClient-Drucker at $cups/cups.sock)"
            export CUPS_SERVER=$cups/cups.sock
        else
            echo "(the fax printer queue could not be installed:"; tail -n 5 "$cups/log/install"; echo ")"
            stop_fax
        fi
    else
        echo "(no private cupsd: it needs root and cupsd; the page goes in with faxprint)"
    fi
    if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] || [ -n "$own_display" ]; then
        start_xvfb "$sandbox/xvfb-fax.log"
        fax_pids+=("$xvfb_pid")
        trayer --edge top --align left --widthtype request --height 32 >/dev/null 2>&1 &
        fax_pids+=($!)
    fi
    "$zorvreg" --user set Name sz "Firma Muster" >/dev/null
    "$zorvreg" --user set TSID sz "+49 30 1111" >/dev/null
    : >"$log"
    echo "\$ zorvclient &"
    "$client" >/dev/null 2>&1 &
    client_pid=$!
    wait_log "printer driver" && grep -F "printer driver" "$log"
    printf '%%!PS\n/Helvetica findfont 24 scalefont setfont 72 720 moveto (Angebot Mai) show showpage\n' \
        >"$sandbox/angebot.ps"
    if [ -n "${CUPS_SERVER:-}" ]; then
        wait_log "print spooler started" && grep -F "print spooler started" "$log"
        echo "\$ lp -d ZORVClient-Drucker -t \"Angebot Mai\" -o fax-number=0409999 angebot.ps"
        lp -d ZORVClient-Drucker -t "Angebot Mai" -o fax-number=0409999 \
            -o "fax-name='Erika Mustermann'" "$sandbox/angebot.ps"
    else
        echo "\$ faxprint --number 0409999 --name \"Erika Mustermann\" --title \"Angebot Mai\" angebot.ps"
        "$faxprint" --number 0409999 --name "Erika Mustermann" --title "Angebot Mai" \
            "$sandbox/angebot.ps" >/dev/null
    fi
    echo "-- the job file's states, as the client writes them (STAT, TCNT)"
    job=
    last=-
    # Up to 60 s for the send; without the fax printer nothing will change after the hand-over.
    tries=600
    [ -z "${CUPS_SERVER:-}" ] && tries=20
    for _ in $(seq "$tries"); do
        [ -z "$job" ] && job=$(ls "$spool"/*.kdj 2>/dev/null | head -n 1 || true)
        if [ -n "$job" ]; then
            now=$(tr -d '\r' <"$job" | grep -E '^(STAT|TCNT): ' | tr '\n' ' ' || true)
            [ "$now" != "$last" ] && echo "${now:-STAT: 0 (new)}" && last=$now
            case "$now" in *"TCNT: 2684354"*) break ;; esac
        fi
        sleep 0.1
    done
    if [ -n "$job" ]; then
        echo "-- $(basename "$job")"; tr -d '\r' <"$job"
    else
        echo "(no job file came)"
    fi
    fax=$(grep -F fax_send "$sandbox/server/journal.jsonl" | tail -n 1 || true)
    if [ -n "$fax" ]; then
        echo "-- what the simulator received"
        echo "$fax"
        stored=$(echo "$fax" | sed -n 's/.*"stored":"\([^"]*\)".*/\1/p')
        im=/usr/bin/convert
        if [ -n "$stored" ] && [ -x "$im" ]; then
            shots=$bin/screenshots
            mkdir -p "$shots"
            "$im" "$stored[0]" -crop 1728x56+0+0 +repage "$shots/received-headline.png" 2>/dev/null &&
                echo "(the top of page 1 as received: $shots/received-headline.png)"
            echo "-- its headline, right end (date, time, page):"
            "$im" "$stored[0]" -crop 420x44+1236+2 +repage -sample 33%x25% -compress none \
                pbm:- >"$sandbox/headline.pbm" 2>/dev/null || true
            width=$(sed -n 2p "$sandbox/headline.pbm" | cut -d' ' -f1)
            [ -n "$width" ] && tail -n +3 "$sandbox/headline.pbm" | tr -d ' \n' | fold -w "$width" |
                tr '01' ' #' | grep '#' || true
        fi
    else
        echo "(the simulator received no fax; the client's log:)"; tail -n 15 "$log"
    fi
    "$client" -e >/dev/null 2>&1
    wait "$client_pid" && echo "(client ended with exit code 0)"
    stop_fax
fi
if [ -n "${server_pid:-}" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" || true; fi
if [ ${#failures[@]} -ne 0 ]; then
    echo "== failed: ${#failures[@]} step(s)"
    printf '   %s\n' "${failures[@]}"
    exit 1
fi
echo "== done"
