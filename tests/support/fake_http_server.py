#!/usr/bin/env python3
"""A scriptable HTTP/1.1 server on 127.0.0.1 for tests of the model back ends (standard library
only). The C++ side is tests/support/fake_http_server.h; any test may also drive it directly.

Start:
    fake_http_server.py --dir DIR [--cert CERT.pem --key KEY.pem]

It listens on an ephemeral port of 127.0.0.1 (TLS when --cert and --key are given) and writes
the port number to DIR/port once it accepts connections. It stops on SIGTERM.

Script: DIR/script.json, read again whenever its contents change (a changed script starts over
at its first step). Either a list of steps or {"steps": [...]}. Each request takes the next step;
once the steps run out the last one repeats (no script or no steps: 200 with body "{}"). A step
is an object, every member optional:
    "status"      the status code (200)
    "reason"      the reason phrase (the standard one)
    "headers"     [[name, value], ...] sent in this order (or an object); "Content-Length" is
                  added, "Content-Type" is NOT
    "body"        the body as text (UTF-8), or
    "body_base64" the body as base64, or
    "body_size"   a body of that many "x" bytes
    "content_length"  the Content-Length to announce instead of the body's length
    "cut_after"   send only this many bytes of the body, then close the connection (with the
                  full length announced: a body that breaks off)
    "delay"       seconds to wait before answering (after reading the request)
    "body_delay"  seconds to wait between the head and the body
    "interim"     a list of 1xx status codes to send before the final answer, e.g. [100]
    "silent"      true: read the request and never answer; the connection is held until the
                  client closes it or the server stops
    "drop"        true: read the request and close the connection without a word
    "close"       true: close the connection after this answer (else it is kept alive)

Record: every request appends one JSON line to DIR/requests.jsonl once its body has been read
(before the step is played): {"index", "connection" (a number per TCP connection, so reuse
shows), "method", "path", "headers": [[name, value], ...] in arrival order with the names as
sent, "body_length", "body" (text when UTF-8, else null), "body_base64" (only when not UTF-8)}.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import select
import signal
import ssl
import sys
import threading

STOP = threading.Event()


class Script:
    def __init__(self, folder):
        self.path = os.path.join(folder, "script.json")
        self.lock = threading.Lock()
        self.digest = None
        self.steps = []
        self.next = 0
        self.requests = 0
        self.log = open(os.path.join(folder, "requests.jsonl"), "a", encoding="utf-8")
        self.connections = 0

    def _reload(self):
        try:
            with open(self.path, "rb") as f:
                raw = f.read()
        except FileNotFoundError:
            raw = b""
        digest = hashlib.sha256(raw).hexdigest()
        if digest == self.digest:
            return
        self.digest = digest
        self.next = 0
        if not raw.strip():
            self.steps = []
            return
        data = json.loads(raw)
        self.steps = data.get("steps", []) if isinstance(data, dict) else data

    def connection_number(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def take(self, record):
        """Records one request and hands out its step, in arrival order."""
        with self.lock:
            self._reload()
            record["index"] = self.requests
            self.requests += 1
            self.log.write(json.dumps(record) + "\n")
            self.log.flush()
            if not self.steps:
                return {"status": 200, "body": "{}"}
            step = self.steps[min(self.next, len(self.steps) - 1)]
            self.next += 1
            return step


def wait_until_closed(sock):
    """Holds a connection open until the peer closes it or the server stops."""
    while not STOP.is_set():
        try:
            readable, _, _ = select.select([sock], [], [], 0.1)
            if readable and not sock.recv(65536):
                return
        except (OSError, ValueError):
            return


def pause(seconds):
    STOP.wait(seconds)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    script = None

    def setup(self):
        super().setup()
        self.connection_id = self.script.connection_number()

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {
            "connection": self.connection_id,
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.raw_items()],
            "body_length": len(body),
        }
        try:
            record["body"] = body.decode("utf-8")
        except UnicodeDecodeError:
            record["body"] = None
            record["body_base64"] = base64.b64encode(body).decode("ascii")
        step = self.script.take(record)
        self.play(step)

    def play(self, step):
        if step.get("delay"):
            pause(float(step["delay"]))
        if step.get("silent"):
            wait_until_closed(self.connection)
            self.close_connection = True
            return
        if step.get("drop"):
            self.close_connection = True
            return
        interim = step.get("interim", [])
        for code in interim if isinstance(interim, list) else [interim]:
            self.wfile.write(f"HTTP/1.1 {code} {self.responses.get(code, ('Continue',))[0]}\r\n\r\n"
                             .encode("latin-1"))
        if "body_base64" in step:
            body = base64.b64decode(step["body_base64"])
        elif "body_size" in step:
            body = b"x" * int(step["body_size"])
        else:
            body = step.get("body", "").encode("utf-8")
        status = int(step.get("status", 200))
        reason = step.get("reason", self.responses.get(status, ("Unknown",))[0])
        head = [f"HTTP/1.1 {status} {reason}"]
        headers = step.get("headers", [])
        for name, value in headers.items() if isinstance(headers, dict) else headers:
            head.append(f"{name}: {value}")
        head.append(f"Content-Length: {step.get('content_length', len(body))}")
        cut = step.get("cut_after")
        if step.get("close") or cut is not None:
            head.append("Connection: close")
            self.close_connection = True
        self.wfile.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))
        self.wfile.flush()
        if step.get("body_delay"):
            pause(float(step["body_delay"]))
        self.wfile.write(body if cut is None else body[: int(cut)])
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler, tls):
        super().__init__(address, handler)
        self.tls = tls

    def get_request(self):
        sock, address = super().get_request()
        if self.tls:
            # The handshake happens on the first read, in the connection's own thread.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def handle_error(self, request, client_address):
        pass  # a client that went away is part of the tests


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    tls = None
    if args.cert and args.key:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)

    Handler.script = Script(args.dir)
    server = Server(("127.0.0.1", 0), Handler, tls)

    def stop(*_):
        STOP.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever(poll_interval=0.1)
    server.server_close()


if __name__ == "__main__":
    sys.exit(main())
