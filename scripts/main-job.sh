#!/usr/bin/env bash
# The main job: shows the programs built so far working on a private sandbox tree.
set -euo pipefail
bin=$(readlink -f "${1:-build/dev}")
sandbox=$(mktemp -d /tmp/keldora-run.XXXXXX)
trap 'rm -rf "$sandbox"' EXIT
export HOME=$sandbox/home XDG_CONFIG_HOME=$sandbox/home/.config XDG_DATA_HOME=$sandbox/home/.local/share
export XDG_STATE_HOME=$sandbox/home/.local/state XDG_RUNTIME_DIR=$sandbox/run TMPDIR=$sandbox/tmp
export KELDORA_MACHINE_ROOT=$sandbox/root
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
echo "== done"
