#!/usr/bin/python3
"""Captures the client side of an RTMP handshake from a real client.

capture_handshake.py PORT PREFIX [S0]

Listens once on 127.0.0.1:PORT, answers the client's C0+C1 with S0+S1+S2 (S1 with a
digest and, for the encrypted versions, a public key, placed by the scheme the client
used; S2 in digest form for the client's C1), and writes PREFIX-c0c1.bin, PREFIX-s0s1s2.bin
PREFIX-c2.bin, PREFIX-after.bin (what the client sent next) and, for the encrypted versions,
PREFIX-secret.bin (the shared secret). S0 is the client's C0 unless given. It prints what it found, including
whether C2 carries the digest keyed from S1 and whether the client sent data after C2
(a client that refuses S1 or S2 closes instead).

Written from the published layout; it shares no code with the service.
"""
import hashlib
import hmac
import os
import socket
import struct
import sys

BLOCK = 1536
# Client key (30 bytes), server key (36 bytes) and the 32-byte extension of both.
CLIENT_KEY = bytes.fromhex(
    "47656e75696e652041646f626520466c61736820506c61796572203030 31".replace(" ", ""))
SERVER_KEY = bytes.fromhex(
    "47656e75696e652041646f626520466c617368204d6564696120536572766572203030 31".replace(" ", ""))
EXTENSION = bytes.fromhex(
    "f0eec24a8068bee82e00d0d1029e7e576eec5d2d29806fab93b8e636cfeb31ae")
# Keys of the version-8 transform (XTEA, 32 rounds, little-endian words).
XTEA_KEYS = [
    (0xbff034b2, 0x11d9081f, 0xccdfb795, 0x748de732),
    (0x086a5eb6, 0x1743090e, 0x6ef05ab8, 0xfe5a39e2),
    (0x7b10956f, 0x76ce0521, 0x2388a73a, 0x440149a1),
    (0xa943f317, 0xebf11bb2, 0xa691a5ee, 0x17f36339),
    (0x7a30e00a, 0xb529e22c, 0xa087aea5, 0xc0cb79ac),
    (0xbdce0c23, 0x2febdeff, 0x1cfaae16, 0x1123239d),
    (0x55dd3f7b, 0x77e7e62e, 0x9bb8c499, 0xc9481ee4),
    (0x407bb6b4, 0x71e89136, 0xa7aebf55, 0xca33b839),
    (0xfcf6bdc3, 0xb63c3697, 0x7ce4f825, 0x04d959b2),
    (0x28e091fd, 0x41954c4c, 0x7fb7db00, 0xe3a066f8),
    (0x57845b76, 0x4f251b03, 0x46d45bcd, 0xa2c30d29),
    (0x0acceef8, 0xda55b546, 0x03473452, 0x5863713b),
    (0xb82075dc, 0xa75f1fee, 0xd84268e8, 0xa72a44cc),
    (0x07cf6e9e, 0xa16d7b25, 0x9fa7ae6c, 0xd92f5629),
    (0xfeb1eae4, 0x8c8c3ce1, 0x4e0064a7, 0x6a387c2a),
]
# RFC 2409, second Oakley group, generator 2.
PRIME = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
    "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
    "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF", 16)


def digest_position(block, scheme):
    base = 8 if scheme == 1 else 772
    return sum(block[base:base + 4]) % 728 + base + 4


def key_position(block, scheme):
    base = 1532 if scheme == 1 else 768
    return sum(block[base:base + 4]) % 632 + (772 if scheme == 1 else 8)


def block_digest(block, pos, key):
    return hmac.new(key, block[:pos] + block[pos + 32:], hashlib.sha256).digest()


def xtea(data8, variant):
    v0, v1 = struct.unpack("<II", data8)
    k = XTEA_KEYS[variant]
    s, delta, mask = 0, 0x9E3779B9, 0xFFFFFFFF
    for _ in range(32):
        v0 = (v0 + ((((v1 << 4) ^ (v1 >> 5)) + v1) ^ (s + k[s & 3]))) & mask
        s = (s + delta) & mask
        v1 = (v1 + ((((v0 << 4) ^ (v0 >> 5)) + v0) ^ (s + k[(s >> 11) & 3]))) & mask
    return struct.pack("<II", v0, v1)


def transform(digest, key):
    return b"".join(xtea(digest[i:i + 8], key[i] % 15) for i in range(0, 32, 8))


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            break
        data += part
    return data


def main():
    port, prefix = int(sys.argv[1]), sys.argv[2]
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    listener.settimeout(20)
    conn, _ = listener.accept()
    conn.settimeout(5)
    c0c1 = read_exact(conn, 1 + BLOCK)
    c0, c1 = c0c1[0], c0c1[1:]
    s0 = int(sys.argv[3]) if len(sys.argv) > 3 else c0
    scheme = 0
    for trial in (1, 2):
        pos = digest_position(c1, trial)
        if block_digest(c1, pos, CLIENT_KEY) == c1[pos:pos + 32]:
            scheme = trial
            break
    print("C0 %d, C1 version %s, digest scheme %d" % (c0, list(c1[4:8]), scheme))
    encrypted = c0 in (6, 8)
    own_scheme = scheme or 1
    s1 = bytearray(struct.pack(">I", 0) + bytes([3, 5, 1, 1]) + os.urandom(BLOCK - 8))
    secret = None
    if encrypted:
        private = int.from_bytes(os.urandom(128), "big") % (PRIME - 2) + 1
        public = pow(2, private, PRIME).to_bytes(128, "big")
        kp = key_position(s1, own_scheme)
        s1[kp:kp + 128] = public
        peer = int.from_bytes(c1[key_position(c1, own_scheme):][:128], "big")
        secret = pow(peer, private, PRIME).to_bytes(128, "big")
    s1_digest_pos = digest_position(s1, own_scheme)
    s1[s1_digest_pos:s1_digest_pos + 32] = block_digest(bytes(s1), s1_digest_pos, SERVER_KEY)
    s1 = bytes(s1)
    s2 = bytearray(os.urandom(BLOCK))
    if scheme:
        c1_digest = c1[digest_position(c1, scheme):][:32]
        key = hmac.new(SERVER_KEY + EXTENSION, c1_digest, hashlib.sha256).digest()
        tail = hmac.new(key, bytes(s2[:BLOCK - 32]), hashlib.sha256).digest()
        if s0 == 8:
            tail = transform(tail, key)
            print("S2 transform variants %s" % [key[i] % 15 for i in range(0, 32, 8)])
        s2[BLOCK - 32:] = tail
    else:
        s2 = bytearray(c1)
    s0s1s2 = bytes([s0]) + s1 + bytes(s2)
    conn.sendall(s0s1s2)
    c2 = read_exact(conn, BLOCK)
    for name, data in (("c0c1", c0c1), ("s0s1s2", s0s1s2), ("c2", c2)):
        with open("%s-%s.bin" % (prefix, name), "wb") as f:
            f.write(data)
    if len(c2) != BLOCK:
        print("C2 incomplete: %d bytes" % len(c2))
        return 1
    s1_digest = s1[s1_digest_pos:s1_digest_pos + 32]
    key = hmac.new(CLIENT_KEY + EXTENSION, s1_digest, hashlib.sha256).digest()
    expected = hmac.new(key, c2[:BLOCK - 32], hashlib.sha256).digest()
    if s0 == 8:
        expected = transform(expected, key)
    echo = c2[8:] == s1[8:]
    print("C2: digest from S1 %s, echo of S1 %s" % (expected == c2[BLOCK - 32:], echo))
    if s0 == 8:
        print("C2 transform variants %s" % [key[i] % 15 for i in range(0, 32, 8)])
    try:
        after = conn.recv(4096)
    except socket.timeout:
        after = b""
    print("bytes after C2: %d" % len(after))
    with open("%s-after.bin" % prefix, "wb") as f:
        f.write(after)
    if secret:
        with open("%s-secret.bin" % prefix, "wb") as f:
            f.write(secret)
    conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
