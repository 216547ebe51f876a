"""What the benchmark drivers that talk to a running service share: its control
channel (one JSON object per line) read as a stream of state events and answers,
and percentiles."""
import json
import socket
import time


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


class Channel:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(120)
        self.s.connect(path)
        self.f = self.s.makefile("rb")
        self.next_id = 1
        self.answers = {}

    def send(self, req):
        req["id"] = self.next_id
        self.next_id += 1
        self.s.sendall(json.dumps(req).encode() + b"\n")
        return req["id"]

    def read(self):
        line = self.f.readline()
        if not line:
            raise SystemExit("service closed the channel")
        return json.loads(line)

    def until(self, pred):
        """Reads lines until pred(state) holds; returns [(t, state)] of the events.
        Answers met on the way are kept for call(); a refusal ends the run."""
        seen = []
        while True:
            msg = self.read()
            st = msg.get("state")
            if st is None or "id" in msg:
                if msg.get("ok") is False:
                    raise SystemExit(f"refused: {msg}")
                if "id" in msg:
                    self.answers[msg["id"]] = msg
                if st is None:
                    continue
            seen.append((time.monotonic(), st))
            if pred(st):
                return seen

    def call(self, req):
        i = self.send(req)
        while i not in self.answers:
            msg = self.read()
            if "id" in msg:
                self.answers[msg["id"]] = msg
        return self.answers.pop(i)
