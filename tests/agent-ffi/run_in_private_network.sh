#!/bin/sh
# Runs a test program inside a network namespace of its own, where the chat-completions test
# server listens on 127.0.0.1:8080 (the "llama.cpp" preset's port) and a private Xvfb is the X
# display: parallel tests never meet each other's server, and nothing leaves the machine.
# Usage: run_in_private_network.sh PROGRAM [ARGS...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ "${VELMORA_IN_PRIVATE_NETWORK:-}" != 1 ]; then
    if ! unshare --net true 2>/dev/null; then
        echo "cannot make a network namespace here" >&2
        exit 77
    fi
    VELMORA_IN_PRIVATE_NETWORK=1 exec unshare --net "$0" "$@"
fi

ip link set lo up
work=$(mktemp -d)
server=
display=
cleanup() {
    [ -n "$server" ] && kill "$server" 2>/dev/null || true
    [ -n "$display" ] && kill "$display" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

python3 "$here/chat_server.py" 8080 "$work/ready" &
server=$!
Xvfb -displayfd 3 -nolisten tcp -noreset +extension XTEST +extension RANDR -screen 0 1280x800x24 3>"$work/display" 2>"$work/xvfb.log" &
display=$!

tries=0
while [ ! -s "$work/ready" ] || [ ! -s "$work/display" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ]; then
        echo "the chat server or Xvfb did not come up" >&2
        cat "$work/xvfb.log" >&2
        exit 1
    fi
    sleep 0.1
done
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY
"$@"
