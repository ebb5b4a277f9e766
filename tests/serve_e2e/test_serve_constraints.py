"""`sabrel serve` on the demo model with tool definitions whose parameter schemas
would make the grammar engine work without end: each such request fails (or
finishes) within a second, the plain requests beside it keep their usual
latency, and the server stays small; ordinary tool schemas still get their
tool calls.

The demo model serves one request at a time, so a request stuck in its
constraint would hold up every request behind it.
"""
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_serve_end_to_end import DEMO, Server, request  # noqa: E402


def post(port, body, timeout=120):
    started = time.monotonic()
    status, _, text = request(port, "POST", "/v1/chat/completions", json.dumps(body),
                              {"content-type": "application/json"}, timeout=timeout)
    return time.monotonic() - started, status, text


def tool_request(schema, max_tokens):
    """A request that must call the one tool, whose one parameter has `schema`."""
    return {"model": "demo", "max_tokens": max_tokens, "messages": [{"role": "user", "content": "hi"}],
            "tools": [{"type": "function", "function": {
                "name": "f", "parameters": {"type": "object", "properties": {"p": schema}, "required": ["p"],
                                            "additionalProperties": False}}}],
            "tool_choice": "required"}


PLAIN = {"model": "demo", "max_tokens": 32, "messages": [{"role": "user", "content": "hello"}]}

# Sanitized builds run several times slower and bigger (see CMakeLists.txt).
SLOWDOWN = float(os.environ.get("SABREL_TEST_SLOWDOWN", "1"))


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM in /proc status")


class ServeConstraints(unittest.TestCase):
    def test_hostile_patterns_fail_fast_beside_plain_requests(self):
        s = Server("--model", DEMO)
        self.addCleanup(s.stop)
        s.wait_ready()
        alone = max(post(s.port, PLAIN)[0] for _ in range(3))
        hostile = [
            # Nested repetitions of a part that can be empty, the whole string.
            {"type": "string", "pattern": "^(.{0,10000}){0,10000}$"},
            # 10 KB: five thousand parts that can each take any stretch of the text.
            {"type": "string", "pattern": "^" + ".*" * 5000 + "$"},
            # Unanchored, the same two are searches that any string passes: they
            # finish, as a free string does (55 bytes as a client sent it).
            {"type": "string", "pattern": "(.{0,10000}){0,10000}"},
            {"type": "string", "pattern": ".*" * 5000},
        ]
        for schema in hostile:
            # 512 with the prompt is past the demo model's context (refused before anything runs).
            for max_tokens in (128, 496, 512):
                outcome = {}
                done = threading.Event()

                def run_hostile():
                    outcome["hostile"] = post(s.port, tool_request(schema, max_tokens))
                    done.set()

                thread = threading.Thread(target=run_hostile)
                thread.start()
                plain = []
                while not plain or not done.is_set():
                    elapsed, status, text = post(s.port, PLAIN)
                    self.assertEqual(status, 200, text)
                    plain.append(elapsed)
                thread.join()
                label = f"{json.dumps(schema)[:40]} max_tokens {max_tokens}"
                elapsed, status, text = outcome["hostile"]
                self.assertLess(elapsed, 1.0 * SLOWDOWN, f"{label}: {status} {text[:200]}")
                if status != 200:
                    message = json.loads(text)["error"]["message"]
                    self.assertRegex(message, "output constraint is too (large|complex)|context limit", label)
                # Served one at a time, a plain request may wait for the hostile one to fail, but
                # never longer than its bounded run takes.
                self.assertLess(max(plain), 1.0 * SLOWDOWN + 10 * alone, f"{label}: plain latencies {plain}")
        self.assertLess(peak_rss_mb(s.proc.pid), 300 * SLOWDOWN)

        # The nested pattern is refused before it reaches the model, naming the limit.
        _, status, text = post(s.port, tool_request(hostile[0], 128))
        self.assertEqual(status, 400)
        self.assertIn("expand to 100000000 copies (the limit is 10000)", json.loads(text)["error"]["message"])
        # The next one runs out of its budget while generating: that request alone fails, saying why.
        _, status, text = post(s.port, tool_request(hostile[1], 128))
        self.assertEqual(status, 500)
        self.assertRegex(json.loads(text)["error"]["message"],
                         r"^generation failed: the output constraint is too complex \(.*\); simplify the pattern$")

        # Patterns of real tool definitions still become tool calls.
        ordinary = {"type": "object", "properties": {
            "date": {"type": "string", "pattern": "^\\d{4}-\\d{2}-\\d{2}$"},
            "email": {"type": "string", "pattern": "^[a-zA-Z0-9._%+-]{1,64}@[a-zA-Z0-9.-]{1,63}\\.[a-zA-Z]{2,24}$"},
            "id": {"type": "string", "pattern": "^[a-zA-Z_][a-zA-Z0-9_]{0,63}$"},
            "kind": {"enum": ["a", "b"]}}, "required": ["date", "email", "id", "kind"],
            "additionalProperties": False}
        _, status, text = post(s.port, tool_request(ordinary, 496))
        self.assertEqual(status, 200, text)
        choice = json.loads(text)["choices"][0]
        self.assertEqual(choice["finish_reason"], "tool_calls", choice)
        call = choice["message"]["tool_calls"][0]["function"]
        self.assertEqual(call["name"], "f")
        args = json.loads(call["arguments"])["p"]
        self.assertRegex(args["date"], r"^\d{4}-\d{2}-\d{2}$")
        self.assertIn("@", args["email"])
        self.assertIn(args["kind"], ("a", "b"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
