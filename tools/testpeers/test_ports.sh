# Ports for the programs under test, sourced by the shell tests and benches: numbers outside
# the kernel's ephemeral range, each reserved for the sourcing script ($$, also inside a
# $(...) subshell) until it ends; test_ports.py keeps the reservations.
#   free_port [--count N]   prints a reserved port (N ports, one a line)
#   reserve_port PORT       reserves PORT; status 1 when another live process holds it or
#                           something is bound to it
#   release_port PORT...    gives up the script's reservations
test_ports_py="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/test_ports.py"
test_ports() {
    if [ -x /usr/bin/python3 ]; then
        /usr/bin/python3 "$test_ports_py" --owner $$ "$@"
    else
        python3 "$test_ports_py" --owner $$ "$@"
    fi
}
free_port() { test_ports "$@"; }
reserve_port() { test_ports --port "$1"; }
release_port() { test_ports --release "$@"; }
