#!/usr/bin/env bash
# Runs a command in a network namespace of its own that holds only a loopback (up): nothing the
# command starts can reach the LAN, a gateway, a DNS server or the internet, whatever it tries
# (router discovery, public DHT routers, a forgotten outside address). Namespaces the command
# makes itself (the tests' LANs with `ip netns add`) work inside it as outside: they are made
# beside it and joined only to each other.
#   scripts/offline.sh COMMAND [ARGS...]
# As root it runs the command as root; otherwise it asks sudo for the namespace and runs the
# command as the calling user again. Inside an offline namespace already, it just runs it.
set -euo pipefail
if (($# == 0)); then
  echo "usage: scripts/offline.sh COMMAND [ARGS...]" >&2
  exit 2
fi

# Whether this shell's namespace has no interface but the loopback.
only_loopback() {
  local names
  names=$(ip -o link show 2>/dev/null | awk -F': ' '{print $2}' | sed 's/@.*//') || return 1
  [[ "$names" == lo ]]
}

if [[ ${BRINDEL_OFFLINE:-} == 1 ]] && only_loopback; then
  exec "$@"
fi

inner='ip link set lo up || exit 125
if [ "$(ip -o link show | wc -l)" -ne 1 ]; then echo "offline.sh: the new namespace has more than a loopback" >&2; exit 125; fi
export BRINDEL_OFFLINE=1
if [ -n "$OFFLINE_UID" ]; then exec setpriv --reuid="$OFFLINE_UID" --regid="$OFFLINE_GID" --init-groups -- "$@"; fi
exec "$@"'

if [[ $(id -u) -eq 0 ]]; then
  OFFLINE_UID="" exec unshare --net -- sh -c "$inner" offline "$@"
fi
if ! command -v sudo >/dev/null 2>&1; then
  echo "offline.sh: a network namespace needs root or sudo" >&2
  exit 125
fi
exec sudo --preserve-env OFFLINE_UID="$(id -u)" OFFLINE_GID="$(id -g)" unshare --net -- sh -c "$inner" offline "$@"
