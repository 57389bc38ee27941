#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A hostile game server on loopback for the memory benchmark.

Its Source A2S_INFO reply, after a challenge, is a complete split set of 127
fragments of 65,495 bytes each whose server name is 0xFF bytes (every byte
invalid UTF-8), about 8.3 MB of input; A2S_PLAYER gets an empty list. With
--minecraft answer the Minecraft query answers at once (handshake and full
stat); with silent (the default) it gets nothing, so the Source answer wins
and is the report. Nothing listens on TCP, so the status attempt is refused.

Binds 127.0.0.1 only, prints "listening on 127.0.0.1:PORT" and stops by
itself after --seconds.

Usage: hostile_server.py [--minecraft silent|answer] [--seconds S]
"""
import argparse
import select
import socket
import struct
import time

FRAGMENTS = 127
FRAGMENT_BYTES = 65495
SET_ID = 7
CHALLENGE = b"\x11\x22\x33\x44"
TOKEN = b"9513307"


def info_payload():
    """The joined A2S_INFO payload: single-datagram header, then the fields."""
    tail = b"\x00" + b"map\x00" + b"folder\x00" + b"game\x00" + struct.pack("<H", 240)
    tail += bytes([3, 20, 0, ord("d"), ord("l"), 0, 1]) + b"1.0.0.0\x00" + b"\x00"
    head = b"\xff\xff\xff\xff\x49\x11"
    name = b"\xff" * (FRAGMENTS * FRAGMENT_BYTES - len(head) - len(tail))
    return head + name + tail


def split_set(payload):
    fragments = []
    for number in range(FRAGMENTS):
        chunk = payload[number * FRAGMENT_BYTES:(number + 1) * FRAGMENT_BYTES]
        header = struct.pack("<iiBBH", -2, SET_ID, FRAGMENTS, number, len(chunk))
        fragments.append(header + chunk)
    return fragments


def minecraft_reply(request):
    if len(request) < 7 or request[:2] != b"\xfe\xfd":
        return None
    kind, session = request[2], request[3:7]
    if kind == 0x09:
        return bytes([kind]) + session + TOKEN + b"\x00"
    if kind != 0x00:
        return None
    keys = [(b"hostname", b"hostile"), (b"gametype", b"SMP"), (b"game_id", b"MINECRAFT"), (b"version", b"1.20.4"),
            (b"plugins", b""), (b"map", b"world"), (b"numplayers", b"0"), (b"maxplayers", b"20"),
            (b"hostport", b"25565"), (b"hostip", b"127.0.0.1")]
    body = b"splitnum\x00\x80\x00" + b"".join(k + b"\x00" + v + b"\x00" for k, v in keys) + b"\x00"
    return bytes([kind]) + session + body + b"\x01player_\x00\x00\x00"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minecraft", choices=("silent", "answer"), default="silent")
    parser.add_argument("--seconds", type=float, default=300)
    options = parser.parse_args()

    fragments = split_set(info_payload())
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
    udp.bind(("127.0.0.1", 0))
    print(f"listening on 127.0.0.1:{udp.getsockname()[1]}", flush=True)
    stop = time.monotonic() + options.seconds
    challenge = b"\xff\xff\xff\xff\x41" + CHALLENGE
    while time.monotonic() < stop:
        if not select.select([udp], [], [], min(0.2, max(0, stop - time.monotonic())))[0]:
            continue
        request, peer = udp.recvfrom(4096)
        if request.startswith(b"\xfe\xfd"):
            reply = minecraft_reply(request) if options.minecraft == "answer" else None
            if reply:
                udp.sendto(reply, peer)
        elif request.startswith(b"\xff\xff\xff\xffTSource Engine Query\x00"):
            if not request.endswith(CHALLENGE):
                udp.sendto(challenge, peer)
                continue
            # Paced so that the client's receive buffer, a few fragments
            # deep, never drops one: the set must arrive complete.
            for fragment in fragments:
                udp.sendto(fragment, peer)
                time.sleep(0.004)
        elif request.startswith(b"\xff\xff\xff\xff\x55"):
            udp.sendto(challenge if not request.endswith(CHALLENGE) else b"\xff\xff\xff\xff\x44\x00", peer)


if __name__ == "__main__":
    main()
