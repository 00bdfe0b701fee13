#!/usr/bin/env python3
"""A Directory Service and ENS server stand-in for demos and the benchmark.

Answers every ResolveRequest on UDP port 8008 with this server's address,
accepts ENS clients on TCP and prints each 120-byte record it receives.
Run it only inside a lab network (lab/lab run); it binds the lab's loopback.
"""
import argparse
import select
import signal
import socket
import struct
import sys

REQUEST = b"RESOLVE:Event_NS\0"
RECORD_SIZE = 120
KINDS = {0: "Subscribe", 1: "Unsubscribe", 2: "Publish", 3: "Update"}


def text(field: bytes) -> str:
    return field.split(b"\0", 1)[0].decode("ascii", "replace")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=4000)
    parser.add_argument("--connected-file", help="written when a client connects")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    directory = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    directory.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    directory.bind(("0.0.0.0", 8008))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.address, args.port))
    listener.listen(8)
    reply = socket.inet_aton(args.address) + struct.pack("<I", args.port)

    clients = {}
    while True:
        ready, _, _ = select.select([directory, listener, *clients], [], [])
        for s in ready:
            if s is directory:
                data, sender = directory.recvfrom(64)
                if len(data) == 50 and data.startswith(REQUEST):
                    directory.sendto(reply, sender)
            elif s is listener:
                client, _ = listener.accept()
                clients[client] = b""
                if args.connected_file:
                    with open(args.connected_file, "w") as f:
                        f.write("connected\n")
            else:
                data = s.recv(4096)
                if not data:
                    del clients[s]
                    s.close()
                    continue
                pending = clients[s] + data
                while len(pending) >= RECORD_SIZE:
                    record, pending = pending[:RECORD_SIZE], pending[RECORD_SIZE:]
                    kind = KINDS.get(record[0], str(record[0]))
                    print(f"{kind} {text(record[1:51])} {text(record[51:101])}", flush=True)
                clients[s] = pending


if __name__ == "__main__":
    sys.exit(main())
