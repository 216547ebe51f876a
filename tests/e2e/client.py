#!/usr/bin/env python3
"""A line client for the control socket, for the end-to-end tests and the demo.

client.py SOCKET [--eof] [--events N] REQUEST...
Prints every line the service writes until each request has its answer (and N
state events, when asked). --eof reads on until the service closes the stream.
"""
import json
import socket
import sys


def main():
    args = sys.argv[1:]
    path = args.pop(0)
    until_eof = False
    events = 0
    if args and args[0] == "--eof":
        until_eof = True
        args.pop(0)
    if args and args[0] == "--events":
        args.pop(0)
        events = int(args.pop(0))
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(path)
    f = s.makefile("rb")
    for req in args:
        s.sendall(req.encode() + b"\n")
    answers = 0
    seen_events = 0
    while True:
        if not until_eof and answers >= len(args) and seen_events >= events:
            break
        line = f.readline()
        if not line:
            print("<eof>")
            break
        text = line.decode().rstrip("\n")
        print(text)
        msg = json.loads(text)
        if msg.get("event") == "state":
            seen_events += 1
        else:
            answers += 1
    s.close()


if __name__ == "__main__":
    main()
