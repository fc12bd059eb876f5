#!/bin/sh
# Runs a test program under an X server of its own, with a screen large enough for
# the window tests.
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$@"
