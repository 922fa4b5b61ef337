#!/bin/sh
# Runs a command on a display of its own: a fresh Xvfb of the given size
# (WIDTHxHEIGHT) with trayer as the system tray. Usage:
#   xvfb_run.sh 1280x800 command [args...]
# The command's exit status is the script's.
set -u
size=$1
shift

fifo_dir=$(mktemp -d)
trap 'rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/display"

# -displayfd picks a free display and tells its number, so that parallel
# runs never meet.
Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp -noreset \
    3>"$fifo_dir/display" >"$fifo_dir/xvfb.log" 2>&1 &
xvfb=$!
read -r number <"$fifo_dir/display"
if [ -z "$number" ]; then
    cat "$fifo_dir/xvfb.log" >&2
    echo "xvfb_run.sh: Xvfb did not start" >&2
    kill "$xvfb" 2>/dev/null
    exit 1
fi
export DISPLAY=":$number"
export QT_QPA_PLATFORM=xcb

trayer --edge top --align right --widthtype request --height 24 --transparent false \
    >"$fifo_dir/trayer.log" 2>&1 &
trayer=$!
# The tray is ready once trayer's panel exists.
tries=0
until xdotool search --classname '^panel$' >/dev/null 2>&1; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ] || ! kill -0 "$trayer" 2>/dev/null; then
        cat "$fifo_dir/trayer.log" >&2
        echo "xvfb_run.sh: trayer did not start" >&2
        kill "$trayer" "$xvfb" 2>/dev/null
        exit 1
    fi
    sleep 0.05
done

"$@"
status=$?

kill "$trayer" 2>/dev/null
wait "$trayer" 2>/dev/null
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit "$status"
