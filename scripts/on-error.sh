# Sourced by the scripts that run with `set -e`: a command that fails ends the script with a line saying which
# script, which line and command, and the exit status, instead of ending it silently. errtrace (-E) carries the trap
# into functions; the line is printed only by the script's own shell, not again by each subshell it fails in.
set -E
trap 'qm_rc=$?; [ "$BASH_SUBSHELL" -eq 0 ] && printf "%s: failed at line %s (exit %s): %s\n" "${0##*/}" "$LINENO" "$qm_rc" "$BASH_COMMAND" >&2' ERR
