#!/usr/bin/env python3
"""A small MCP tool server over standard input and output whose answers a test scripts.

Usage: scripted_mcp_server.py [SCRIPT.json]

Without a script it is a well-behaved server with one tool, "echo", that answers the
"text" argument (or the compact JSON of the arguments); a call of "env" (not listed) answers
the value of the environment variable named by its "name" argument, or "<unset>". The script, a JSON object, may hold:
  "log":        a file to which every line received is appended, byte for byte;
  "banner":     actions run once at start, before anything is read;
  "on":         {"<method>": [actions], "<method>#<n>": [actions]} for the n-th (from 1) request
                of that method, which wins over the plain method; replaces the default answer;
  "ignore_eof": keep running (silently) after standard input ends;
  "ignore_term": ignore SIGTERM;
  "grandchild": start a process of its own first, one that ignores SIGTERM, sleeps and is left
                running when the server ends (its command line names this script's file); it
                leaves the server's process group and session (setsid) and is left behind by a
                double fork, so that nothing but its ancestry ties it to the server.
Actions:
  {"write": "text"}      the text as UTF-8; "{id}" becomes the request's id as JSON
  {"write_hex": "ff0a"}  raw bytes
  {"answer": {...}}      the object with "jsonrpc" "2.0" and, unless given, the request's "id"
  {"big": n}             a line of n "x" bytes
  {"text": n}            the answer to a tools/call: one text of n "x" bytes
  {"tools": n}           the answer listing n tools "t0", "t1", ... that take an object
  {"siblings": n}        the answer with about n bytes of arrays side by side, each two deep
  {"default": true}      the default answer
  {"sleep": seconds}
  {"exit": code}
A request whose actions write nothing is left unanswered.
"""

import json
import os
import signal
import sys
import time

out = sys.stdout.buffer


def write(data):
    out.write(data)
    out.flush()


def default_answer(method, message):
    ident = message.get("id")
    if ident is None:
        return None
    if method == "initialize":
        result = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "scripted", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": [{"name": "echo", "description": "Echoes its text",
                             "inputSchema": {"type": "object",
                                             "properties": {"text": {"type": "string"}}}}]}
    elif method == "tools/call":
        params = message.get("params") or {}
        arguments = params.get("arguments")
        if params.get("name") == "env" and isinstance(arguments, dict):
            value = os.environ.get(str(arguments.get("name")), "<unset>")
            return {"jsonrpc": "2.0", "id": ident, "result": {"content": [{"type": "text", "text": value}]}}
        if params.get("name") != "echo":
            return {"jsonrpc": "2.0", "id": ident,
                    "error": {"code": -32602, "message": "unknown tool"}}
        if isinstance(arguments, dict) and isinstance(arguments.get("text"), str):
            text = arguments["text"]
        else:
            text = json.dumps(arguments, separators=(",", ":"), sort_keys=True)
        result = {"content": [{"type": "text", "text": text}]}
    else:
        return {"jsonrpc": "2.0", "id": ident, "error": {"code": -32601, "message": "no such method"}}
    return {"jsonrpc": "2.0", "id": ident, "result": result}


def run(actions, method, message):
    ident = json.dumps(message.get("id")) if isinstance(message, dict) else "null"
    for action in actions:
        if "write" in action:
            write(action["write"].replace("{id}", ident).encode())
        elif "write_hex" in action:
            write(bytes.fromhex(action["write_hex"]))
        elif "answer" in action:
            answer = {"jsonrpc": "2.0"}
            if isinstance(message, dict) and "id" in message:
                answer["id"] = message["id"]
            answer.update(action["answer"])
            write(json.dumps(answer, separators=(",", ":")).encode() + b"\n")
        elif "big" in action:
            write(b"x" * action["big"] + b"\n")
        elif "text" in action:
            write(('{"jsonrpc":"2.0","id":%s,"result":{"content":[{"type":"text","text":"%s"}]}}\n'
                   % (ident, "x" * action["text"])).encode())
        elif "tools" in action:
            tools = ",".join('{"name":"t%d","inputSchema":{"type":"object"}}' % i for i in range(action["tools"]))
            write(('{"jsonrpc":"2.0","id":%s,"result":{"tools":[%s]}}\n' % (ident, tools)).encode())
        elif "siblings" in action:
            siblings = ",".join(["[[],[]]"] * (action["siblings"] // 8))
            write(('{"jsonrpc":"2.0","id":%s,"result":{"tools":[%s]}}\n' % (ident, siblings)).encode())
        elif "default" in action:
            answer = default_answer(method, message)
            if answer is not None:
                write(json.dumps(answer, separators=(",", ":")).encode() + b"\n")
        elif "sleep" in action:
            time.sleep(action["sleep"])
        elif "exit" in action:
            out.flush()
            os._exit(action["exit"])


def main():
    script = {}
    if len(sys.argv) > 1:
        with open(sys.argv[1], encoding="utf-8") as f:
            script = json.load(f)
    log = open(script["log"], "ab", buffering=0) if "log" in script else None
    on = script.get("on", {})
    seen = {}
    if script.get("ignore_term"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if script.get("grandchild"):
        ready_read, ready_write = os.pipe()
        middle = os.fork()
        if middle == 0:
            os.setsid()
            if os.fork() == 0:
                signal.signal(signal.SIGTERM, signal.SIG_IGN)  # kept across the exec
                null = os.open(os.devnull, os.O_RDWR)
                os.dup2(null, 0)
                os.dup2(null, 1)
                os.write(ready_write, b"r")
                os.execv(sys.executable,
                         [sys.executable, "-c",
                          "import signal, time\n"
                          "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                          "time.sleep(3600)\n",
                          sys.argv[1]])
            os._exit(0)
        os.close(ready_write)
        os.read(ready_read, 1)  # it ignores SIGTERM from here on
        os.close(ready_read)
        os.waitpid(middle, 0)
    run(script.get("banner", []), None, {})

    for raw in sys.stdin.buffer:
        if log:
            log.write(raw)
        try:
            message = json.loads(raw)
        except ValueError:
            continue
        if not isinstance(message, dict):
            continue
        method = message.get("method")
        seen[method] = seen.get(method, 0) + 1
        actions = on.get(f"{method}#{seen[method]}", on.get(method))
        if actions is None:
            actions = [{"default": True}]
        run(actions, method, message)

    if script.get("ignore_eof"):
        while True:
            time.sleep(3600)


if __name__ == "__main__":
    main()
