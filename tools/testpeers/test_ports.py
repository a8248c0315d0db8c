#!/usr/bin/env python3
"""Ports for the programs under test, shared with the C++ tests (platform/PlPortTestSupport_test.h).

Loopback numbers outside the kernel's ephemeral range, each reserved across every test
process of the machine while its owner lives: a file named after the port in the shared
folder (ZYM_TEST_PORT_DIR, default /tmp/zym-test-ports) holds the owner's process id and
start time; an flock on the folder's "lock" file makes the check and the claim one step; a
reservation whose owner has ended is taken over.

As a program:
  test_ports.py [--owner PID] [--count N]     reserves N ports (1) for PID (the caller's
                                              parent: a shell's $(...) ends at once) and
                                              prints them, one a line
  test_ports.py --owner PID --port P          reserves P; exit 1 when it is taken
  test_ports.py --owner PID --release P...    gives up PID's reservations of the ports
"""
import errno
import fcntl
import os
import random
import socket
import sys

FIRST_PORT = 20000  # numbers below are left to the machine's own services


def folder():
    return os.environ.get("ZYM_TEST_PORT_DIR") or "/tmp/zym-test-ports"


def ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first, last = (int(x) for x in f.read().split()[:2])
            return first, last
    except (OSError, ValueError):
        return 32768, 60999


def process_identity(pid):
    """'pid starttime' of a running process, '' when there is none."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return ""
    fields = stat[stat.rfind(")") + 1:].split()
    return "%d %s" % (pid, fields[19]) if len(fields) >= 20 else ""


def _holder(path):
    try:
        with open(path) as f:
            return f.readline().rstrip("\n")
    except OSError:
        return ""


def _alive(holder):
    try:
        pid = int(holder.split()[0])
    except (IndexError, ValueError):
        return False
    return pid > 0 and process_identity(pid) == holder


def _can_bind(family, kind, port):
    try:
        s = socket.socket(family, kind)
    except OSError:
        return family == socket.AF_INET6  # no IPv6 here: nothing to meet
    try:
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            s.bind(("::", port))
        else:
            s.bind(("0.0.0.0", port))
        return True
    except OSError as e:
        return family == socket.AF_INET6 and e.errno != errno.EADDRINUSE
    finally:
        s.close()


def port_is_free(port):
    """Nothing is bound to the port: TCP on IPv4 and IPv6, UDP on IPv4."""
    return (_can_bind(socket.AF_INET, socket.SOCK_STREAM, port)
            and _can_bind(socket.AF_INET6, socket.SOCK_STREAM, port)
            and _can_bind(socket.AF_INET, socket.SOCK_DGRAM, port))


class _Lock:
    def __enter__(self):
        self.dir = folder()
        try:
            os.mkdir(self.dir, 0o1777)
            os.chmod(self.dir, 0o1777)
        except FileExistsError:
            pass
        self.fd = os.open(os.path.join(self.dir, "lock"), os.O_RDONLY | os.O_CREAT, 0o666)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *_):
        os.close(self.fd)

    def claim(self, port, owner):
        path = os.path.join(self.dir, str(port))
        holder = _holder(path)
        if holder and _alive(holder):
            return False
        if not port_is_free(port):
            return False
        try:
            with open(path, "w") as f:
                f.write(owner + "\n")
        except OSError:
            return False  # another user's stale file
        return True

    def release(self, port, owner):
        path = os.path.join(self.dir, str(port))
        if _holder(path) == owner:
            os.unlink(path)


def _owner(pid):
    owner = process_identity(pid if pid else os.getpid())
    if not owner:
        raise RuntimeError("test ports: no process %s" % pid)
    return owner


def reserve_port(owner_pid=None):
    """A port outside the ephemeral range that nothing is bound to, reserved for the owner
    (this process by default) until it ends or gives it up."""
    first, last = ephemeral_range()
    candidates = [p for p in range(FIRST_PORT, 65536) if p < first or p > last]
    if not candidates:
        raise RuntimeError("test ports: no port outside the ephemeral range %d-%d" % (first, last))
    owner = _owner(owner_pid)
    start = random.randrange(len(candidates))
    with _Lock() as lock:
        for i in range(len(candidates)):
            port = candidates[(start + i) % len(candidates)]
            if lock.claim(port, owner):
                return port
    raise RuntimeError("test ports: every port is taken")


def reserve_given_port(port, owner_pid=None):
    """Reserves port for the owner: False when a live process holds it or it is bound."""
    owner = _owner(owner_pid)
    with _Lock() as lock:
        return 0 < port < 65536 and lock.claim(port, owner)


def release_port(port, owner_pid=None):
    owner = _owner(owner_pid)
    with _Lock() as lock:
        lock.release(port, owner)


def main(argv):
    owner, count, given, release = None, 1, None, []
    args = list(argv)
    while args:
        a = args.pop(0)
        if a == "--owner":
            owner = int(args.pop(0))
        elif a == "--count":
            count = int(args.pop(0))
        elif a == "--port":
            given = int(args.pop(0))
        elif a == "--release":
            release, args = [int(x) for x in args], []
        else:
            sys.stderr.write(__doc__)
            return 2
    if release:
        for port in release:
            release_port(port, owner)
        return 0
    if given is not None:
        return 0 if reserve_given_port(given, owner) else 1
    print("\n".join(str(reserve_port(owner)) for _ in range(count)))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (RuntimeError, OSError) as e:
        sys.stderr.write("%s\n" % e)
        sys.exit(1)
