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
echo "== done"
