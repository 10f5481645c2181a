#!/usr/bin/python3
"""The independent Noise initiator of noise_interop.py on real loopback TCP, against our local
transport, handshake runner and secure session (kit_noise_tcp_peer): a newcomer with the
pairing prologue and a known phone with the empty one are admitted and exchange frames; a
stranger and an unrelated prologue are refused with nothing sent back."""

import hashlib
import os
import socket
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey

sys.dont_write_bytecode = True  # nothing written into the source tree
from noise_interop import check, initiate, open_record, private_bytes, public_bytes, seal  # noqa: E402


class Closed(Exception):
    pass


class TcpLink:
    """Records on one TCP connection: a 4-byte big-endian length, then the record."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)

    def _read(self, count):
        data = b""
        while len(data) < count:
            try:
                chunk = self.sock.recv(count - len(data))
            except ConnectionResetError:
                raise Closed()
            if not chunk:
                raise Closed()
            data += chunk
        return data

    def send(self, record):
        self.sock.sendall(struct.pack(">I", len(record)) + record)

    def receive(self):
        (length,) = struct.unpack(">I", self._read(4))
        return self._read(length)

    def close(self):
        self.sock.close()


def frame(domain, opcode, payload):
    return bytes([1, domain, opcode]) + struct.pack(">H", len(payload)) + payload


def ping(nonce):
    return frame(0, 3, struct.pack(">I", nonce))


def pong(nonce):
    return frame(0, 4, struct.pack(">I", nonce))


def fingerprint(private):
    return hashlib.sha256(public_bytes(private)).hexdigest().upper()[:16]


class Responder:
    def __init__(self, program, key, pairing, known):
        self.key = key
        self.proc = subprocess.Popen(
            [program, private_bytes(key).hex(), pairing.hex(), public_bytes(known).hex()],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.line()
        check(line.startswith("port "), "the responder names its port: %r" % line)
        self.port = int(line.split()[1])

    def line(self):
        return self.proc.stdout.readline().rstrip("\n")


class Session:
    """The initiator's side of one admitted session."""

    def __init__(self, link, keys):
        self.link = link
        self.send_key, self.recv_key, self.send_salt, self.recv_salt = keys[:4]
        self.counter = 0
        self.peer_counter = 0

    def send(self, plaintext, counter=None):
        if counter is None:
            counter, self.counter = self.counter, self.counter + 1
        self.link.send(seal(self.send_key, self.send_salt, counter, plaintext))

    def receive(self):
        record = self.link.receive()
        counter, plaintext = open_record(self.recv_key, self.recv_salt, record)
        check(counter == self.peer_counter, "the responder's counters rise by one: %d" % counter)
        self.peer_counter += 1
        return record, plaintext


def admitted(responder, initiator, prologue):
    link = TcpLink(responder.port)
    keys = initiate(link.send, link.receive, public_bytes(responder.key), prologue, initiator)
    line = responder.line()
    check(line == "admitted " + fingerprint(initiator), "admitted with the right peer: %r" % line)
    return Session(link, keys)


def refused(responder, initiator, prologue, reason):
    link = TcpLink(responder.port)
    try:
        initiate(link.send, link.receive, public_bytes(responder.key), prologue, initiator)
        check(False, "a refused handshake completed")
    except Closed:
        pass
    check(responder.line() == "refused " + reason, "refused with " + reason)
    link.close()


def main():
    responder_key = X25519PrivateKey.generate()
    known = X25519PrivateKey.generate()
    pairing = b"com.corvanta.halcyrine/pair/v2\x00123456" + os.urandom(16)
    responder = Responder(sys.argv[1], responder_key, pairing, known)

    # A newcomer pairing: frames both ways, the largest record whole, unusable records skipped.
    session = admitted(responder, X25519PrivateKey.generate(), pairing)
    session.send(ping(7))
    check(session.receive()[1] == pong(7), "a ping is answered with its pong")
    session.send(ping(8), counter=0)
    check(responder.line() == "skipped replayDetected(counter: 0)", "a replayed record is skipped")
    video = frame(3, 0, struct.pack(">IHHBHH", 42, 0, 1, 1, 1920, 1080) + os.urandom(65494))
    session.send(video)
    record, echoed = session.receive()
    check(len(record) == 65536, "the largest record crosses whole: %d bytes" % len(record))
    check(echoed == video, "the largest frame comes back unchanged")
    session.send(b"\x09" + ping(9)[1:])
    check(responder.line() == "skipped unsupportedVersion(9)", "an undecodable record is skipped")
    session.send(ping(10))
    check(session.receive()[1] == pong(10), "the session goes on after skipped records")
    session.link.close()
    check(responder.line() == "ended closed", "the session ends when the phone hangs up")

    # The known phone reconnecting without a prologue.
    session = admitted(responder, known, b"")
    session.send(ping(1))
    check(session.receive()[1] == pong(1), "the known phone's ping is answered")
    session.link.close()
    check(responder.line() == "ended closed", "the second session ends too")

    # A stranger without a prologue, and anyone with an unrelated prologue.
    refused(responder, X25519PrivateKey.generate(), b"", 'handshakeFailed(reason: "peer not authorized")')
    refused(responder, known, b"some other application", "pairingMismatch")

    responder.proc.stdin.close()
    check(responder.proc.wait(timeout=60) == 0, "the responder ends cleanly")
    print("interop over loopback TCP: ok")


if __name__ == "__main__":
    main()
