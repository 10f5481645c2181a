#!/usr/bin/python3
"""A WebSocket relay on 127.0.0.1 for the relay transport's tests (python3-websockets).

It joins two connections that present the same rendezvous token (their first, text message) and
passes every text or binary message from one to the other, whole and in order; messages sent
before the partner arrives wait for it. When one side leaves, the other is closed with 1001.

Besides relaying, it records what it sees and obeys commands, both through a plain control
WebSocket on a second port: one JSON object a message, one JSON answer each.

  {"op": "send", "token": T, "kind": "text"|"binary", "hex": H}    or "size": N instead of "hex"
  {"op": "ping", "token": T}                 answer once the pong came back (10 s at most)
  {"op": "close", "token": T, "code": C}     the relay closes that connection
  {"op": "mute", "token": T}                 stop reading that connection (a close message then
                                             goes unanswered); record "dropped" when the client
                                             ends the TCP connection
  {"op": "wait", "token": T, "event": E, "count": N, "timeout": S}
                                             answer once N events named E were recorded

Events: {"conn", "token", "event": "first"|"message"|"closed"|"dropped", "time", ...}; "time" is
the relay's monotonic clock in seconds; "first" and "message" carry "kind" and "hex", "closed"
carries "code".

Usage: relay_server.py --port-file FILE [--cert PEM --key PEM]
FILE receives "<relay port> <control port>" once both listen. The relay ends by itself once the
process that started it has gone: a test that crashed must not leave it running, holding the
test's output open (the test runner would wait for that output until its own time limit).
"""

import argparse
import asyncio
import json
import os
import select
import ssl
import threading
import time

import websockets

events = []
changed = None  # asyncio.Condition, made inside the loop
connections = []  # every relay connection, oldest first
waiting = {}  # token -> connections still without a partner


class Connection:
    def __init__(self, ws, number):
        self.ws = ws
        self.number = number
        self.token = None
        self.partner = None
        self.backlog = []


async def record(conn, name, **fields):
    event = {"conn": conn.number, "token": conn.token, "event": name, "time": time.monotonic()}
    event.update(fields)
    events.append(event)
    async with changed:
        changed.notify_all()


def describe(message):
    if isinstance(message, str):
        return {"kind": "text", "hex": message.encode().hex()}
    return {"kind": "binary", "hex": message.hex()}


async def relay(ws, path=None):
    conn = Connection(ws, len(connections))
    connections.append(conn)
    try:
        first = await ws.recv()
        if isinstance(first, str):
            conn.token = first
        await record(conn, "first", **describe(first))
        if conn.token is None:
            await ws.close(1008, "the first message must be the token")
            return
        peers = waiting.setdefault(conn.token, [])
        if peers:
            other = peers.pop(0)
            conn.partner, other.partner = other, conn
            for message in other.backlog:
                await ws.send(message)
            other.backlog.clear()
        else:
            peers.append(conn)
        async for message in ws:
            await record(conn, "message", **describe(message))
            if conn.partner is not None:
                try:
                    await conn.partner.ws.send(message)
                except websockets.ConnectionClosed:
                    pass
            else:
                conn.backlog.append(message)
    except websockets.ConnectionClosed:
        pass
    finally:
        await record(conn, "closed", code=ws.close_code)
        if conn.token in waiting and conn in waiting[conn.token]:
            waiting[conn.token].remove(conn)
        if conn.partner is not None:
            asyncio.ensure_future(conn.partner.ws.close(1001, "peer left"))


def find(token):
    for conn in reversed(connections):
        if conn.token == token:
            return conn
    raise KeyError("no connection presented token " + str(token))


def watch_hangup(conn, loop):
    """Waits in a thread for the client to end the TCP connection of a muted connection."""
    sock = conn.ws.transport.get_extra_info("socket")
    poller = select.poll()
    poller.register(sock.fileno(), select.POLLRDHUP)
    while True:
        ready = poller.poll(1000)
        if any(flags & (select.POLLRDHUP | select.POLLHUP | select.POLLERR) for _, flags in ready):
            break
    asyncio.run_coroutine_threadsafe(record(conn, "dropped"), loop)


async def command(order):
    op = order["op"]
    if op == "wait":
        wanted = order.get("count", 1)

        def matching():
            return [e for e in events if e["token"] == order["token"] and e["event"] == order["event"]]

        try:
            async with changed:
                await asyncio.wait_for(changed.wait_for(lambda: len(matching()) >= wanted),
                                       order.get("timeout", 20))
            return {"ok": True, "events": matching()}
        except asyncio.TimeoutError:
            return {"ok": False, "events": [e for e in events if e["token"] == order["token"]]}
    conn = find(order["token"])
    if op == "send":
        if "size" in order:
            data = bytes((i * 7 + 3) & 0xFF for i in range(order["size"]))
        else:
            data = bytes.fromhex(order["hex"])
        await conn.ws.send(data.decode() if order["kind"] == "text" else data)
        return {"ok": True}
    if op == "ping":
        pong = await conn.ws.ping()
        try:
            await asyncio.wait_for(pong, 10)
            return {"ok": True}
        except asyncio.TimeoutError:
            return {"ok": False}
    if op == "close":
        asyncio.ensure_future(conn.ws.close(order.get("code", 1000)))
        return {"ok": True}
    if op == "mute":
        conn.ws.transport.pause_reading()
        loop = asyncio.get_running_loop()
        threading.Thread(target=watch_hangup, args=(conn, loop), daemon=True).start()
        return {"ok": True}
    return {"ok": False, "error": "unknown op " + op}


async def control(ws, path=None):
    try:
        async for text in ws:
            try:
                answer = await command(json.loads(text))
            except Exception as error:  # the test reads the reason
                answer = {"ok": False, "error": repr(error)}
            await ws.send(json.dumps(answer))
    except websockets.ConnectionClosed:
        pass


async def main():
    global changed
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    changed = asyncio.Condition()
    parent = os.getppid()

    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    relay_server = await websockets.serve(relay, "127.0.0.1", 0, ssl=tls, max_size=2 ** 20,
                                          ping_interval=None)
    control_server = await websockets.serve(control, "127.0.0.1", 0, max_size=2 ** 22,
                                            ping_interval=None)
    relay_port = relay_server.sockets[0].getsockname()[1]
    control_port = control_server.sockets[0].getsockname()[1]
    partial = args.port_file + ".partial"
    with open(partial, "w") as out:
        out.write("%d %d\n" % (relay_port, control_port))
    os.rename(partial, args.port_file)
    while os.getppid() == parent:
        await asyncio.sleep(0.2)


if __name__ == "__main__":
    asyncio.run(main())
