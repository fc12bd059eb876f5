#!/bin/sh
# Runs a test program under an X server of its own, with a screen large enough for
# the window tests. In the sanitizer tree the leak checker also skips what SDL's
# libraries keep until exit.
here="$(cd "$(dirname "$0")" && pwd)"
export LSAN_OPTIONS="suppressions=$here/lsan_sdl.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$@"
