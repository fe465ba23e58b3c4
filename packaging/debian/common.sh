# Shared by the maintainer scripts (copied into each at build time, between the markers).
queue=ZORVClient-Drucker
monitor="ZORVClient Fax Port"
backend=/usr/lib/keldora/zorvfax
ppd=/usr/share/ppd/keldora/ZORVClient-Drucker.ppd
unit=keldora-faxd.service
# The telephony service of each user: its socket is enabled for every user's systemd instance.
user_unit=keldora-telephony.socket

# The programs write their temporary files and session locks into a folder of this run only, so
# that nothing of them outlives the script.
keldora_tmp=$(mktemp -d /tmp/keldora-client.XXXXXX)
trap 'rm -rf "$keldora_tmp"' EXIT
export TMPDIR="$keldora_tmp"
unset XDG_RUNTIME_DIR

warn() { echo "keldora-client: $*" >&2; }

scheduler_runs() { lpstat -r 2>/dev/null | grep -q 'is running'; }
