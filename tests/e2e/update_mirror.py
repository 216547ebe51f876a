#!/usr/bin/env python3
"""The update mirrors for the end-to-end update tests: one HTTPS server per mirror
host, each on its own loopback address, port 443, serving files under ROOT by path.

update_mirror.py ROOT CERT KEY ADDR=HOST...

Each host can be made faulty by writing words to ROOT/.faults/HOST (read per request):
  down    the connection is closed without an answer
  stall   the archive's headers are sent, then nothing for 35 s
  long    the archive is sent with one byte more than the file has
  digest  one byte of the archive is altered
  slow    the archive trickles out in 64 KiB pieces, 20 ms apart
Every request is appended to ROOT/.requests as "HOST PATH", and the time the body
took to send to ROOT/.timings as "HOST PATH SECONDS BYTES".
"""
import http.server
import os
import socketserver
import ssl
import sys
import threading
import time


def make_handler(root, host):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def faults(self):
            try:
                with open(os.path.join(root, ".faults", host)) as f:
                    return f.read().split()
            except OSError:
                return []

        def do_GET(self):
            with open(os.path.join(root, ".requests"), "a") as f:
                f.write(f"{host} {self.path}\n")
            faults = self.faults()
            if "down" in faults:
                self.close_connection = True
                self.connection.close()
                return
            path = os.path.normpath(os.path.join(root, self.path.lstrip("/")))
            if not path.startswith(root + "/") or not os.path.isfile(path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(path, "rb") as f:
                body = f.read()
            archive = path.endswith(".tar.gz")
            length = len(body)
            if archive and "digest" in faults:
                body = body[:100] + bytes([body[100] ^ 1]) + body[101:]
            if archive and "long" in faults:
                body += b"x"
                length += 1
            self.send_response(200)
            self.send_header("Content-Length", str(length))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            if archive and "stall" in faults:
                time.sleep(35)
            t0 = time.monotonic()
            try:
                if archive and "slow" in faults:
                    for i in range(0, len(body), 65536):
                        self.wfile.write(body[i:i + 65536])
                        self.wfile.flush()
                        time.sleep(0.02)
                else:
                    view = memoryview(body)
                    for i in range(0, len(body), 1 << 20):
                        self.wfile.write(view[i:i + (1 << 20)])
                self.wfile.flush()
                with open(os.path.join(root, ".timings"), "a") as f:
                    f.write(f"{host} {self.path} {time.monotonic() - t0:.6f} {len(body)}\n")
            except OSError:
                pass
            self.close_connection = True

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    root = os.path.abspath(sys.argv[1])
    cert, key = sys.argv[2], sys.argv[3]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    servers = []
    for entry in sys.argv[4:]:
        addr, host = entry.split("=")
        srv = Server((addr, 443), make_handler(root, host))
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
        servers.append(srv)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
