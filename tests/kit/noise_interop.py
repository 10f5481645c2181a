#!/usr/bin/python3
"""An independent Noise_IK_25519_ChaChaPoly_SHA256 initiator (python3-cryptography) against our
responder, followed by sealed records both ways in the peer link's record format."""

import hashlib
import hmac
import os
import struct
import subprocess
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

NAME = b"Noise_IK_25519_ChaChaPoly_SHA256"
RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)


def public_bytes(private):
    return private.public_key().public_bytes(**RAW)


def private_bytes(private):
    return private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                 serialization.NoEncryption())


def hkdf(ck, ikm, n=2):
    temp = hmac.new(ck, ikm, hashlib.sha256).digest()
    out = [hmac.new(temp, b"\x01", hashlib.sha256).digest()]
    while len(out) < n:
        out.append(hmac.new(temp, out[-1] + bytes([len(out) + 1]), hashlib.sha256).digest())
    return out


class Symmetric:
    def __init__(self, prologue):
        self.h = NAME.ljust(32, b"\0")
        self.ck = self.h
        self.k = None
        self.n = 0

    def mix_hash(self, data):
        self.h = hashlib.sha256(self.h + data).digest()

    def mix_key(self, ikm):
        self.ck, self.k = hkdf(self.ck, ikm)
        self.n = 0

    def nonce(self):
        return b"\0" * 4 + struct.pack("<Q", self.n)

    def encrypt_and_hash(self, plaintext):
        c = ChaCha20Poly1305(self.k).encrypt(self.nonce(), plaintext, self.h)
        self.n += 1
        self.mix_hash(c)
        return c

    def decrypt_and_hash(self, ciphertext):
        p = ChaCha20Poly1305(self.k).decrypt(self.nonce(), ciphertext, self.h)
        self.n += 1
        self.mix_hash(ciphertext)
        return p


class Peer:
    def __init__(self, program, key, prologue):
        self.proc = subprocess.Popen([program, key.hex(), prologue.hex()] if prologue else [program, key.hex()],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def send(self, record):
        self.proc.stdin.write(struct.pack(">I", len(record)) + record)
        self.proc.stdin.flush()

    def receive(self):
        header = self.proc.stdout.read(4)
        if len(header) != 4:
            raise RuntimeError("the responder closed the connection")
        (length,) = struct.unpack(">I", header)
        return self.proc.stdout.read(length)


def seal(key, salt, counter, plaintext):
    nonce = salt + struct.pack(">Q", counter)
    return struct.pack(">Q", counter) + ChaCha20Poly1305(key).encrypt(nonce, plaintext, None)


def open_record(key, salt, record):
    (counter,) = struct.unpack(">Q", record[:8])
    return counter, ChaCha20Poly1305(key).decrypt(salt + record[:8], record[8:], None)


def check(condition, message):
    if not condition:
        print("FAIL:", message)
        sys.exit(1)


def initiate(send, receive, responder_public, prologue, initiator_static, ephemeral=None):
    """Runs the initiator's half over any record transport (send one record, receive one
    record) and returns the record keys and salts of this side and message 1 as sent."""
    ephemeral = ephemeral or X25519PrivateKey.generate()
    rs = X25519PublicKey.from_public_bytes(responder_public)
    sym = Symmetric(prologue)
    sym.mix_hash(prologue)
    sym.mix_hash(responder_public)

    # Message 1: e, es, s, ss, empty payload.
    message1 = public_bytes(ephemeral)
    sym.mix_hash(message1)
    sym.mix_key(ephemeral.exchange(rs))
    message1 += sym.encrypt_and_hash(public_bytes(initiator_static))
    sym.mix_key(initiator_static.exchange(rs))
    message1 += sym.encrypt_and_hash(b"")
    check(len(message1) == 96, "message 1 is 96 bytes")
    send(message1)

    # Message 2: e, ee, se, empty payload.
    message2 = receive()
    check(len(message2) == 48, "message 2 is 48 bytes, got %d" % len(message2))
    re = X25519PublicKey.from_public_bytes(message2[:32])
    sym.mix_hash(message2[:32])
    sym.mix_key(ephemeral.exchange(re))
    sym.mix_key(initiator_static.exchange(re))
    check(sym.decrypt_and_hash(message2[32:]) == b"", "message 2 carries an empty payload")

    k1, k2 = hkdf(sym.ck, b"")
    return k1, k2, sym.h[0:4], sym.h[4:8], message1


def main():
    program = sys.argv[1]
    responder_static = X25519PrivateKey.generate()
    initiator_static = X25519PrivateKey.generate()
    ephemeral = X25519PrivateKey.generate()
    rs = responder_static.public_key()
    prologue = b"com.corvanta.halcyrine/pair/v2\x00123456" + os.urandom(16)

    peer = Peer(program, private_bytes(responder_static), prologue)
    send_key, recv_key, send_salt, recv_salt, message1 = initiate(
        peer.send, peer.receive, rs.public_bytes(**RAW), prologue, initiator_static, ephemeral)

    fingerprint = peer.receive().decode()
    expected = hashlib.sha256(public_bytes(initiator_static)).hexdigest().upper()[:16]
    check(fingerprint == expected, "the responder names our static key: %s != %s" % (fingerprint, expected))

    # Records both ways; a gap in the counters is allowed.
    counter = 0
    for counter, text in [(0, b"hello"), (1, b""), (5, os.urandom(65512 - 3))]:
        peer.send(seal(send_key, send_salt, counter, text))
        reply = peer.receive()
        check(not reply.startswith(b"error:"), "record %d was refused: %r" % (counter, reply[:80]))
        reply_counter, plaintext = open_record(recv_key, recv_salt, reply)
        check(plaintext == b"ok:" + text, "reply to record %d" % counter)
    check(reply_counter == 2, "the responder counts its own records from 0")

    # A replayed record and an altered one are refused with their reasons.
    peer.send(seal(send_key, send_salt, 5, b"again"))
    check(peer.receive() == b"error:replayDetected(counter: 5)", "replay refused")
    altered = bytearray(seal(send_key, send_salt, 6, b"altered"))
    altered[10] ^= 1
    peer.send(bytes(altered))
    check(peer.receive() == b"error:authenticationFailed", "altered record refused")
    peer.send(seal(send_key, send_salt, 6, b"genuine"))
    check(open_record(recv_key, recv_salt, peer.receive())[1] == b"ok:genuine", "counter 6 still usable")

    peer.send(b"")
    check(peer.proc.wait(timeout=30) == 0, "the responder ends cleanly")

    # A wrong prologue: the responder refuses message 1 and answers nothing.
    peer = Peer(program, private_bytes(responder_static), b"another prologue")
    peer.send(message1)
    peer.proc.stdin.close()
    check(peer.proc.stdout.read() == b"", "nothing is sent after a refused message 1")
    check(peer.proc.wait(timeout=30) != 0, "the refused handshake is a failure")
    print("interop handshake and records: ok")


if __name__ == "__main__":
    main()
