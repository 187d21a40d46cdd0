#!/usr/bin/env python3
"""Writes the seed corpora: a few valid inputs per fuzz target, each in the
target's own input layout (see the comment at the top of each N_fuzz.cc).

Run from anywhere: fuzz/make_corpus.py. It rewrites the seeds it owns
(seed-*) and leaves every other file (inputs found by fuzzing) alone."""

import base64
import gzip
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(n):
    return struct.pack(">H", n)


def pattern(n, start=0):
    return bytes((start + 7 * i) % 256 for i in range(n))


def b32(raw):
    return base64.b32encode(raw).decode()


NOW = 1_700_000_000

SEEDS = {
    "vesper_framing": {
        "raw-short": b"\x00" + pattern(40),
        "raw-pieces": b"\x30" + pattern(300, 5),
        "frames": b"\x01" + u16(0) + b"\x00" + u16(5) + u16(5) + b"hello" + u16(0) + u16(16)
        + pattern(16),
        "frames-damaged": b"\x03" + u16(30) + b"\x80" + u16(1) + u16(3) + b"abc" + u16(40)
        + pattern(40) + u16(2) + b"xy",
        "frames-in-place": b"\x05" + u16(0) + b"\x00" + u16(700) + u16(1430) + pattern(1430),
        "frames-bad-encode": b"\x09" + u16(0) + b"\x00" + u16(64) + u16(10) + pattern(10)
        + u16(0),
    },
    "vesper_packet": {
        "payload": b"\x00" + u16(5) + u16(0) + u16(0) + u16(100) + b"hello",
        "seed-type": b"\x01" + u16(24) + u16(4) + u16(1448) + u16(1448) + pattern(24),
        "small-gap": b"\x00" + u16(0) + u16(0) + u16(10) + u16(20),
        "long-length": b"\x00\xff\xff" + pattern(20),
    },
    "motley_packet": {
        # kind 0x81: a data packet from makePacket (0x81 % 3 == 0).
        "data": u16(7) + b"\x81" + u16(5) + u16(3) + b"hello",
        "ticket-and-seed": u16(100) + b"\x82" + u16(0) + pattern(144) + b"\x80" + u16(2)
        + pattern(32, 9) + b"\x81" + u16(2) + u16(0) + b"ok",
        "hand-sealed": u16(4096) + b"\x40" + u16(8) + u16(5) + b"\x01" + b"hello",
        "too-long": u16(3) + b"\x81" + u16(1) + u16(0) + b"a" + b"\x00" + u16(1500) + u16(0)
        + b"\x01",
        "unknown-type": u16(11) + b"\x40" + u16(3) + u16(3) + b"\x09" + b"abc",
        "bad-ticket-length": u16(50) + b"\x00" + u16(10) + u16(10) + b"\x02" + pattern(10),
        "damaged": u16(9) + b"\xa1" + u16(0) + u16(4) + b"data" + u16(17) + b"\x04",
    },
    "motley_tickets": {
        "two-tickets": (
            '{"192.0.2.1:443":{"key-ticket":"%s","issuedAt":%d},'
            '"[2001:db8::1]:80":{"key-ticket":"%s","issuedAt":%d}}'
            % (b32(pattern(144)), NOW - 60, b32(pattern(144, 1)), NOW - 8 * 86400)
        ).encode(),
        "empty": b"{}",
        "not-object": b"[1,2]",
        "bad-members": (
            '{"a:1":{"key-ticket":"AAAA","issuedAt":1},"b:2":{"key-ticket":7},'
            '"c:3":{"key-ticket":"%s","issuedAt":"x"},"d:4":null}' % b32(pattern(144))
        ).encode(),
        "truncated": b'{"192.0.2.1:443":{"key-ticket":"MZXW',
    },
    "vesper_state": {
        "state": (
            '{"node-id":"%s","private-key":"%s","public-key":"","drbg-seed":"%s","iat-mode":1}'
            % (pattern(20).hex(), pattern(32, 3).hex(), pattern(24, 5).hex())
        ).encode(),
        "null": b"null",
        "bad-iat": (
            '{"node-id":"%s","private-key":"%s","drbg-seed":"%s","iat-mode":3}'
            % (pattern(20).hex(), pattern(32, 3).hex(), pattern(24, 5).hex())
        ).encode(),
        "wrong-type": b'{"node-id":5}',
        "cert": base64.b64encode(pattern(52)).rstrip(b"="),
        "decimal": b"-00042",
    },
    "encoding": {
        "base32": b"MZXW6YTBOI======",
        "base32-bad-pad": b"MZXW6===",
        "hex": b"deadBEEF00",
        "hex-odd": b"abc",
        "empty": b"",
    },
    "courierlite_gzip": {
        "gzip": u16(7) + u16(5) + gzip.compress(b"hello world " * 20, mtime=0),
        "gzip-tail": u16(2048) + u16(4096) + gzip.compress(pattern(500), mtime=0) + b"trailer",
        "truncated": u16(3) + u16(1) + gzip.compress(b"abcdefgh" * 10, mtime=0)[:25],
        "not-gzip": u16(1) + u16(1) + b"HTTP/1.1 200 OK\r\n",
    },
    "socks5": {
        "greeting": b"\x05\x02\x00\x02",
        "greeting-none": b"\x05\x01\x00",
        "auth": b"\x01\x0bcert=AB;x=y\x01\x00",
        "auth-split": b"\x01\x05url=h\x0attps\\://a",
        "connect-ipv4": b"\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb",
        "connect-name": b"\x05\x01\x00\x03\x0bexample.com\x00\x50",
        "connect-ipv6": b"\x05\x01\x00\x04" + bytes(15) + b"\x01\x23\x28",
        "bad-atyp": b"\x05\x01\x00\x05\x00",
    },
    "transport_args": {
        "client": b"cert=AAAA\\;BB;iat-mode=0",
        "value-with-equals": b"url=https://x/?a=b;front=f\\=g",
        "server": b"vesper:cert=AAA;vesper:iat-mode=1;brume:k=v\\;w",
        "server-escapes": b"a\\:b:c\\=d=e\\\\f",
        "list": b"vesper,,brume,",
        "dangling": b"a=b;",
    },
    "extorport": {
        "cookie": b"! Extended ORPort Auth Cookie !\n" + pattern(32),
        "cookie-short": b"! Extended ORPort Auth Cookie !\n" + pattern(31),
        "okay": b"\x10\x00",
        "deny-with-body": b"\x10\x01" + b"1.2.3.4:5",
    },
    "proxy_socks": {
        "granted-ipv4": b"\x00\x5a" + bytes(6) + b"127.0.0.1:1080",
        "rejected-ipv6": b"\x00\x5b" + bytes(6) + b"[2001:db8::1]:80",
        "name": b"\x05\x01" + bytes(6) + b"example.com:443",
        "mapped": b"\x00\x5c" + bytes(6) + b"[::ffff:192.0.2.7]:9",
        "bad-port": b"\x00\x5a" + bytes(6) + b"1.2.3.4:+80",
    },
    "bind_address": {
        "ipv4": b"\x00127.0.0.1:9000",
        "bracketless-ipv6": b"\x01::1:443",
        "zone": b"\x02[fe80::1%lo]:80",
        "leading-zeros": b"\x04[2001:db8::1]:0000443",
        "mapped-out-of-range": b"\x00[::ffff:192.0.2.1]:70000",
        "name": b"\x00example.com:80",
        "short-port": b"\x20192.0.2.9:1234",
    },
    "proxy_uri": {
        "socks5-auth": b"socks5://user:pass@127.0.0.1:1080",
        "http-ipv6": b"http://[::1]:3128",
        "socks4a-user": b"socks4a://u@192.0.2.1:9050",
        "path": b"http://127.0.0.1:8080/path",
        "no-port": b"socks5://127.0.0.1",
        "scheme": b"ftp://1.2.3.4:21",
        "encoded-newline": b"socks5://a%0Ab:c@1.2.3.4:1",
        "name": b"HTTP://proxy.example:3128",
    },
    "http_proxy_reply": {
        "ok-with-data": u16(4095) + b"HTTP/1.1 200 Connection established\r\n\r\nDATA",
        "no-reason": u16(2) + b"HTTP/1.0 200\r\n\r\n",
        "auth-required": u16(10) + b"HTTP/1.1 407 Proxy Authentication Required\r\n"
        b"Proxy-Authenticate: Basic\r\nContent-Length: 0\r\n\r\n",
        "truncated": u16(100) + b"HTTP/1.1 200 OK\r\n",
        "garbage": u16(0) + b"garbage\r\n\r\n",
        "long-head": u16(999) + b"HTTP/1.1 200 OK\r\n" + b"X-Pad: " + b"a" * 9000
        + b"\r\n\r\n",
        "bare-lf": u16(7) + b"HTTP/1.1 502 Bad Gateway\nServer: x\n\nrest",
    },
    # side and damage, hour offset (2 is the current hour), padding length,
    # read size, padding bytes, trailer.
    "vesper_handshake": {
        "bridge-valid": b"\x01\x02" + u16(200) + u16(4095) + pattern(200),
        "bridge-small-reads": b"\x01\x03" + u16(1000) + u16(16) + pattern(7),
        "bridge-wrong-mac": b"\x03\x02" + u16(300) + u16(4095) + pattern(300),
        "bridge-stale-hour": b"\x01\x04" + u16(100) + u16(4095) + pattern(100),
        "bridge-short-pad": b"\x01\x02" + u16(40) + u16(4095) + pattern(40),
        "bridge-trailer": b"\x05\x02" + u16(150) + u16(64) + pattern(150) + b"extra",
        "bridge-too-long": b"\x01\x02" + u16(8180) + u16(4095) + pattern(50),
        "client-valid": b"\x00\x02" + u16(500) + u16(4095) + pattern(500),
        "client-frames": b"\x04\x02" + u16(0) + u16(100) + pattern(1500, 3),
        "client-no-mark": b"\x06\x02" + u16(9000) + u16(4095) + pattern(30),
        "client-hour-off": b"\x00\x01" + u16(64) + u16(4095) + pattern(64),
    },
    # magic, where to plant it, read size, bytes received.
    "nimbus_magic": {
        "found": pattern(32, 1) + u16(100) + u16(4095) + pattern(300, 9),
        "at-start": pattern(32, 2) + u16(0) + u16(0) + b"tail",
        "late": pattern(32, 3) + u16(8195) + u16(1000) + pattern(8300, 4),
        "never": pattern(32, 4) + u16(65535) + u16(512) + pattern(8300, 5),
        "short": pattern(32, 5) + u16(65535) + u16(7) + pattern(40, 6),
    },
}


def main():
    for target, seeds in SEEDS.items():
        d = os.path.join(HERE, "corpus", target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, "seed-" + name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
