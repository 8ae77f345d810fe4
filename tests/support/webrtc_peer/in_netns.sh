#!/bin/sh
# Runs a command in a new network namespace with only loopback up, so nothing it sends can
# leave the machine.
set -e
if [ "$KELMORA_IN_NETNS" != 1 ]; then
  if [ "$(id -u)" = 0 ]; then flags=-n; else flags=-rn; fi
  KELMORA_IN_NETNS=1 exec unshare $flags "$0" "$@"
fi
ip link set lo up
exec "$@"
