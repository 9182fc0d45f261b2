#!/usr/bin/env python3
"""A loopback HTTP server for the HTTP client tests, started and stopped as a CTest fixture so the
same tests run against it on Linux and, under Wine, on Windows.

  http_peer.py start <port file>   serve on 127.0.0.1 at a free port, in the background; the port
                                   file holds "<port> <pid>" once it answers
  http_peer.py stop <port file>    end that server
"""
import http.server
import os
import signal
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        sent = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        if path.startswith("/status/"):
            code = int(path[len("/status/"):])
            return self.answer(code, b"status %d" % code)
        if path.startswith("/hop/"):  # /hop/N redirects to /hop/N-1 (a relative target); /hop/0 answers
            n = int(path[len("/hop/"):])
            if n == 0:
                return self.answer(200, b"done")
            return self.answer(302, b"moved", [("Location", "/hop/%d" % (n - 1))])
        if path == "/rel/a/b":
            return self.answer(301, b"", [("Location", "../echo?x=1#frag")])
        if path == "/see-other":
            return self.answer(303, b"", [("Location", "/echo")])
        if path.startswith("/rel/echo") or path == "/echo":
            lines = ["%s %s" % (self.command, self.path), "body=" + sent.decode("latin-1")]
            lines += ["%s: %s" % (k.lower(), v) for k, v in self.headers.items()]
            return self.answer(200, "\n".join(lines).encode("latin-1"))
        if path == "/big":
            return self.answer(200, b"x" * 100000)
        if path == "/drip":  # a long answer, one byte at a time, for at most 30 seconds
            self.send_response(200)
            self.send_header("Content-Length", "600")
            self.end_headers()
            try:
                for _ in range(600):
                    self.wfile.write(b"d")
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
            return None
        if path == "/stall":  # no answer for 30 seconds; the port file + ".stall" says it has begun
            with open(self.server.port_file + ".stall", "a") as f:
                f.write("stall\n")
            time.sleep(30)
            return self.answer(200, b"late")
        return self.answer(404, b"not found")

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = handle_any


def start(port_file):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.port_file = port_file
    if os.fork() != 0:
        for _ in range(100):  # the parent returns once the child has written the port
            if os.path.exists(port_file):
                return 0
            time.sleep(0.05)
        return 1
    os.setsid()
    devnull = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(devnull, fd)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d %d\n" % (server.server_address[1], os.getpid()))
    os.rename(tmp, port_file)
    server.serve_forever()
    return 0


def stop(port_file):
    try:
        with open(port_file) as f:
            pid = int(f.read().split()[1])
        os.remove(port_file)
    except (OSError, ValueError, IndexError):
        return 0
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
