#!/bin/sh
# Stand-in for the service-control program in tests (ZYM_SERVICE_CONTROL points here).
# Appends its arguments, separated by blanks, as one line to the file named by
# ZYM_CONTROL_RECORD (when set), then exits with ZYM_CONTROL_EXIT_<VERB> when that is set
# (VERB: the first argument in capitals, '-' as '_', e.g. ZYM_CONTROL_EXIT_IS_ACTIVE),
# else with ZYM_CONTROL_EXIT, else 0.
if [ -n "$ZYM_CONTROL_RECORD" ]; then
    printf '%s\n' "$*" >>"$ZYM_CONTROL_RECORD"
fi
verb=$(printf '%s' "${1:-}" | tr 'a-z-' 'A-Z_' | tr -cd 'A-Z0-9_')
code=
if [ -n "$verb" ]; then
    eval "code=\${ZYM_CONTROL_EXIT_$verb:-}"
fi
[ -n "$code" ] || code=${ZYM_CONTROL_EXIT:-0}
exit "$code"
