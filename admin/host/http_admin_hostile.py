#!/usr/bin/env python3
"""Hostile requests against the HTTP administration API on 127.0.0.1:PORT.

Each case gets its specified answer or a close, and the service keeps serving others.
Exit 0 when every case behaved, 1 otherwise."""
import socket
import sys
import threading
import time

PORT = int(sys.argv[1])
LOGIN = "auser=admin&apswd=pw"
failures = []


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_response(s, buf):
    """One response from the socket; (response or None when closed, rest of the buffer)."""
    while True:
        end = buf.find(b"\r\n\r\n")
        if end >= 0:
            head = buf[:end].decode("latin-1")
            length = 0
            for line in head.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.lower() == "content-length":
                    length = int(value)
            if len(buf) >= end + 4 + length:
                return buf[: end + 4 + length], buf[end + 4 + length :]
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            chunk = b""
        if not chunk:
            return None, buf
        buf += chunk


def closed_without_answer(s):
    try:
        data = s.recv(65536)
    except ConnectionResetError:
        return True
    return data == b""


def check(name, ok):
    print(("ok   " if ok else "FAIL ") + name)
    if not ok:
        failures.append(name)


def request(line_end=b"\r\n", target=None, headers=b""):
    target = target or ("/admin/getAdminContext?" + LOGIN).encode()
    return b"GET " + target + b" HTTP/1.1" + line_end + b"Host: localhost\r\n" + headers + b"\r\n"


def answered(data):
    s = connect()
    s.sendall(data)
    response, _ = read_response(s, b"")
    s.close()
    return response is not None and response.startswith(b"HTTP/1.1 200 OK")


def refused(data):
    s = connect()
    s.sendall(data)
    ok = closed_without_answer(s)
    s.close()
    return ok


def refused_with(data, status):
    """Answered with that status line and no body, then closed."""
    s = connect()
    s.sendall(data)
    response, _ = read_response(s, b"")
    ok = (response is not None and response.startswith(status + b"\r\n")
          and b"Content-Length: 0\r\n" in response and closed_without_answer(s))
    s.close()
    return ok


def serving():
    return answered(request())


# Request lines and header lines of 1,024 bytes before their LF (CR included) pass;
# 1,025 bytes are answered with 414 and 431 and close the connection.
def request_line(length):
    head = b"GET /admin/getAdminContext?" + LOGIN.encode() + b"&pad="
    tail = b" HTTP/1.1\r"
    return head + b"x" * (length - len(head) - len(tail)) + tail + b"\n"


def header_line(length):
    return b"X-Pad: " + b"y" * (length - 8) + b"\r\n"


line = request_line(1024)
assert len(line) == 1025
check("request line of 1024 bytes", answered(line + b"Host: localhost\r\n\r\n"))
check("request line of 1025 bytes",
      refused_with(request_line(1025) + b"\r\n", b"HTTP/1.1 414 URI Too Long"))
check("header line of 1024 bytes", answered(request(headers=header_line(1024))))
check("header line of 1025 bytes",
      refused_with(request(headers=header_line(1025)),
                   b"HTTP/1.1 431 Request Header Fields Too Large"))
check("header without a colon", answered(request(headers=b"NoColonHere\r\n")))
check("known header without a colon", refused(request(headers=b"Content-Length\r\n")))
check("Content-Length of 2^63", refused(request(headers=b"Content-Length: 9223372036854775808\r\n")))
check("Content-Length of -1", refused(request(headers=b"Content-Length: -1\r\n")))
check("lower-case method", refused(b"get / HTTP/1.1\r\n\r\n"))

# What a proxy in front could read otherwise (the host picks the virtual host, and so the
# accounts of the login): closed without a response.
check("two Host headers", refused(request(headers=b"Host: other\r\n")))
check("two Host headers of one value", refused(request(headers=b"host: localhost\r\n")))
check("two Content-Length values",
      refused(request(headers=b"Content-Length: 0\r\nContent-Length: 5\r\n") + b"abcde"))
check("Content-Length twice with one value",
      answered(request(headers=b"Content-Length: 3\r\nContent-Length: 3\r\n") + b"abc"))
check("header continued by obs-fold", refused(request(headers=b"X-A: b\r\n c\r\n")))
check("Host continued by obs-fold", refused(request(headers=b"\tother\r\n")))
check("still serving after the ambiguous requests", serving())

# A request cut in the middle, then the client goes away.
s = connect()
s.sendall(request()[:30])
s.close()
check("cut request leaves the service serving", serving())

# 10,000 pipelined requests sent without reading: each is answered in order, or the
# connection closes; others are served meanwhile.
COUNT = 10000
s = connect()
s.settimeout(60)  # sendall's time-out bounds the whole send
payload = request() * COUNT
sent = [0]


def writer():
    try:
        s.sendall(payload)
        sent[0] = COUNT
    except OSError:
        pass


t = threading.Thread(target=writer)
t.start()
time.sleep(1.0)
check("another client is served while a connection is not read", serving())
buf = b""
count = 0
start = time.time()
while count < COUNT:
    response, buf = read_response(s, buf)
    if response is None:
        print("pipelined: closed after %d answers, %d bytes left unparsed" % (count, len(buf)))
        break
    if not response.startswith(b"HTTP/1.1 200 OK") or b"<admin_type>server" not in response:
        print("pipelined: unexpected answer %d: %r" % (count, response[:600]))
        break
    count += 1
t.join(30)
s.close()
check("the writer sent everything", sent[0] == COUNT)
print("pipelined: %d of %d answered in %.2f s" % (count, COUNT, time.time() - start))
check("10000 pipelined requests answered in order", count == COUNT)
check("still serving after the pipelined burst", serving())

sys.exit(1 if failures else 0)
