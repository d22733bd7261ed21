#!/bin/sh
# Runs one Windows program of the cross build under wine: the emulator that
# ctest puts before every test program.
#   wine-emulator.sh WINE PROGRAM [ARGUMENTS...]
#
# Quiet unless WINEDEBUG says otherwise, and with wine's .NET and HTML
# engines, its menu builder and its debugger switched off. Without the
# debugger a crashing program fails with the exception's code as its exit
# status; with it, the crash would end in exit status 0 and the test would
# pass.
wine=$1
shift
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}"
exec "$wine" "$@"
