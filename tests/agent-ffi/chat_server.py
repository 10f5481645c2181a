#!/usr/bin/env python3
"""A chat-completions server for the C interface's runs, listening on 127.0.0.1:PORT.

Usage: chat_server.py PORT READY_FILE [REQUEST_LOG]

It answers POST .../chat/completions by what the first user message asks for:
  "[slow]"        holds the reply back for up to 60 s (a run cancelled meanwhile hangs up);
  "[tool:NAME]"   calls the tool NAME with {"text": "hi"} until the conversation holds a tool
                  result, then answers "Finished: " and that result's text;
  "[every step:NAME]"  calls the tool NAME with {"text": "hi"} at every answer, to the step limit;
  "[remember:KEY=VALUE]"  the same with the tool "remember" and {"key": KEY, "value": VALUE};
  "[actions:PATH]" calls the tool "computer" once per answer with the inputs of the JSON list in
                  the file PATH, in order (the next one as each tool result comes back), then
                  answers "All done."; an entry {"tool": NAME, "input": {...}} calls that tool;
  "[deep]"        answers a text nested 100,000 arrays deep;
  "[wide]"        calls the tool "computer" with arguments of arrays side by side (each two deep)
                  that make the reply just under 16 MiB, until the conversation holds a tool
                  result, then answers "All done.";
  "[wide reply]"  answers such arrays as the message's content;
  anything else   answers "All done.".
Every answer reports 10 prompt and 5 completion tokens. Once listening it writes READY_FILE;
it runs until it is killed. With REQUEST_LOG, the path of every request is appended to that file
as one line before it is answered.
"""

import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def first_user_text(body):
    for message in body.get("messages", []):
        if message.get("role") != "user":
            continue
        content = message.get("content")
        if isinstance(content, str):
            return content
        if isinstance(content, list):
            return " ".join(part.get("text", "") for part in content if isinstance(part, dict))
    return ""


def wide_arrays():
    """Arrays side by side, each two deep, a reply just under 16 MiB: small text for a large tree."""
    return ",".join(["[[],[]]"] * ((16 * 1024 * 1024 - 4096) // 8))


def answer(body):
    prompt = first_user_text(body)
    usage = {"prompt_tokens": 10, "completion_tokens": 5}
    if "[slow]" in prompt:
        time.sleep(60)
    if "[deep]" in prompt:
        # Written by hand: the json module itself cannot nest this deep.
        deep = "[" * 100000 + "]" * 100000
        return ('{"choices":[{"message":{"role":"assistant","content":' + deep + '}}],'
                '"usage":{"prompt_tokens":10,"completion_tokens":5}}').encode()
    if "[wide reply]" in prompt:
        return ('{"choices":[{"message":{"role":"assistant","content":[' + wide_arrays() + ']}}],'
                '"usage":{"prompt_tokens":10,"completion_tokens":5}}').encode()
    if "[wide]" in prompt and not any(m.get("role") == "tool" for m in body.get("messages", [])):
        call = {"id": "call_wide", "type": "function",
                "function": {"name": "computer", "arguments": '{"action":"wait","wide":[' + wide_arrays() + ']}'}}
        return {"choices": [{"message": {"role": "assistant", "content": None, "tool_calls": [call]},
                             "finish_reason": "tool_calls"}], "usage": usage}
    call_for = None
    if "[actions:" in prompt:
        with open(prompt.split("[actions:", 1)[1].split("]", 1)[0]) as listed:
            actions = json.load(listed)
        done = sum(1 for m in body.get("messages", []) if m.get("role") == "tool")
        if done < len(actions):
            entry = actions[done]
            name, arguments = (entry["tool"], entry["input"]) if "tool" in entry else ("computer", entry)
            call = {"id": "call_%d" % done, "type": "function",
                    "function": {"name": name, "arguments": json.dumps(arguments)}}
            return {"choices": [{"message": {"role": "assistant", "content": None, "tool_calls": [call]},
                                 "finish_reason": "tool_calls"}], "usage": usage}
    elif "[every step:" in prompt:
        name = prompt.split("[every step:", 1)[1].split("]", 1)[0]
        done = sum(1 for m in body.get("messages", []) if m.get("role") == "tool")
        call = {"id": "call_%d" % done, "type": "function",
                "function": {"name": name, "arguments": json.dumps({"text": "hi"})}}
        return {"choices": [{"message": {"role": "assistant", "content": None, "tool_calls": [call]},
                             "finish_reason": "tool_calls"}], "usage": usage}
    elif "[tool:" in prompt:
        call_for = (prompt.split("[tool:", 1)[1].split("]", 1)[0], {"text": "hi"})
    elif "[remember:" in prompt:
        key, _, value = prompt.split("[remember:", 1)[1].split("]", 1)[0].partition("=")
        call_for = ("remember", {"key": key, "value": value})
    if call_for:
        name, arguments = call_for
        results = [m for m in body.get("messages", []) if m.get("role") == "tool"]
        if not results:
            call = {"id": "call_1", "type": "function",
                    "function": {"name": name, "arguments": json.dumps(arguments)}}
            return {"choices": [{"message": {"role": "assistant", "content": None, "tool_calls": [call]},
                                 "finish_reason": "tool_calls"}], "usage": usage}
        content = results[-1].get("content")
        if isinstance(content, list):
            content = " ".join(part.get("text", "") for part in content if isinstance(part, dict))
        return {"choices": [{"message": {"role": "assistant", "content": "Finished: " + str(content)},
                             "finish_reason": "stop"}], "usage": usage}
    return {"choices": [{"message": {"role": "assistant", "content": "All done."},
                         "finish_reason": "stop"}], "usage": usage}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        if len(sys.argv) > 3:
            with open(sys.argv[3], "a") as log:
                log.write(self.path + "\n")
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length) or b"{}")
        reply = answer(body)
        data = reply if isinstance(reply, bytes) else json.dumps(reply).encode()
        try:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *args):
        pass


def main():
    port = int(sys.argv[1])
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    with open(sys.argv[2], "w") as ready:
        ready.write("ready\n")
    server.serve_forever()


if __name__ == "__main__":
    main()
