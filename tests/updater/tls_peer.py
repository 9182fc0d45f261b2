#!/usr/bin/env python3
"""The updater tests' https server for the Windows build under Wine, started and stopped as a CTest
fixture. (There is no OpenSSL for MinGW, so the Windows test program cannot serve TLS itself; on
Linux the tests serve it in-process.) It makes a self-signed certificate for 127.0.0.1 at start.

  tls_peer.py start <state file>   serve https on 127.0.0.1 and a plain-HTTP control port, in the
                                   background; the state file holds "<https port> <control port> <pid>"
                                   once both answer, and <state file>.pem the certificate
  tls_peer.py stop <state file>    end that server

The https side answers GET and HEAD of each path with the reply set for it (404 otherwise) and
records every request. The control side (loopback, plain HTTP):
  POST /reset                      forget the replies and the requests
  POST /route?path=P&status=S      answer P with status S and the request's body; a Location
          [&location=L]            header when L is given
  GET /requests                    the requests so far, one per line: path, User-Agent and
                                   Cache-Control separated by tabs
"""
import http.server
import os
import signal
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

lock = threading.Lock()
routes = {}  # path -> (status, body, location)
seen = []  # (path, user agent, cache control)


class TlsHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_get(self):
        path = self.path.split("?", 1)[0]
        with lock:
            seen.append((path, self.headers.get("User-Agent", ""), self.headers.get("Cache-Control", "")))
            status, body, location = routes.get(path, (404, b"404 page not found\n", ""))
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        if location:
            self.send_header("Location", location)
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            try:
                self.wfile.write(body)
            except OSError:  # a client that stops reading (a size limit) hangs up
                pass
        self.close_connection = True

    do_GET = do_HEAD = handle_get


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, body=b""):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        with lock:
            if url.path == "/reset":
                routes.clear()
                seen.clear()
            elif url.path == "/route":
                routes[query["path"][0]] = (int(query["status"][0]), body, query.get("location", [""])[0])
            else:
                return self.send_error(404)
        return self.answer()

    def do_GET(self):
        if self.path != "/requests":
            return self.send_error(404)
        with lock:
            text = "".join("%s\t%s\t%s\n" % s for s in seen)
        return self.answer(text.encode("utf-8"))


def make_certificate(cert, key):
    # The address as a DNS name too: Wine's WinHTTP compares the host with DNS names only.
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
         "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,DNS:127.0.0.1",
         "-addext", "basicConstraints=critical,CA:TRUE", "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start(state_file):
    cert, key = state_file + ".pem", state_file + ".key"
    make_certificate(cert, key)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    tls = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TlsHandler)
    tls.daemon_threads = True
    tls.socket = context.wrap_socket(tls.socket, server_side=True)
    control = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ControlHandler)
    control.daemon_threads = True
    if os.fork() != 0:
        for _ in range(100):  # the parent returns once the child has written the ports
            if os.path.exists(state_file):
                return 0
            time.sleep(0.05)
        return 1
    os.setsid()
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    tmp = state_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d %d %d\n" % (tls.server_address[1], control.server_address[1], os.getpid()))
    os.rename(tmp, state_file)
    tls.serve_forever()
    return 0


def stop(state_file):
    try:
        with open(state_file) as f:
            pid = int(f.read().split()[2])
        os.remove(state_file)
    except (OSError, ValueError, IndexError):
        return 0
    for leftover in (state_file + ".pem", state_file + ".key"):
        try:
            os.remove(leftover)
        except OSError:
            pass
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop"):
        sys.exit(__doc__)
    if sys.argv[1] == "start":
        stop(sys.argv[2])  # a server left by an interrupted run
        sys.exit(start(sys.argv[2]))
    sys.exit(stop(sys.argv[2]))
