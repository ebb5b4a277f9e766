"""End-to-end runs of `sabrel serve` on the demo model, over plain HTTP.

Each server runs in its own process on a free loopback port and is stopped
(SIGTERM, then SIGKILL) when its test ends.
"""
import json
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

EXE = os.environ["SABREL_TEST_EXE"]
MODELS = os.environ["SABREL_TEST_MODELS"]
DEMO = os.path.join(MODELS, "demo")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def request(port, method, path, body=None, headers=None, timeout=10):
    data = body.encode() if isinstance(body, str) else body
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            return resp.status, dict(resp.headers), resp.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


class Server:
    """`sabrel serve` with the given arguments on a free port."""

    def __init__(self, *args, env=None):
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        full_env = dict(os.environ, SABREL_LOG="info", NO_COLOR="1")
        for key in ("SABREL_MODEL", "SABREL_MODELS_DIR", "SABREL_MODELS_CONFIG", "SABREL_NODE_ID"):
            full_env.pop(key, None)
        full_env.update(env or {})
        self.proc = subprocess.Popen([EXE, "serve", "--addr", f"127.0.0.1:{self.port}", *args],
                                     stdout=self.log, stderr=subprocess.STDOUT, env=full_env)

    def wait_ready(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"sabrel serve exited with {self.proc.returncode}:\n{self.output()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("sabrel serve did not start listening:\n" + self.output())

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class ServeEndToEnd(unittest.TestCase):
    def start(self, *args, env=None):
        server = Server(*args, env=env)
        self.addCleanup(server.stop)
        server.wait_ready()
        return server

    def test_health_models_status_and_metrics(self):
        s = self.start("--model", DEMO, "--node-id", " node a ")
        status, headers, body = request(s.port, "GET", "/health?probe=1")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(json.loads(body), {"status": "ok", "model": "demo"})
        self.assertEqual(body, '{"status":"ok","model":"demo"}')

        before = time.time()
        status, _, body = request(s.port, "GET", "/v1/models")
        self.assertEqual(status, 200)
        models = json.loads(body)
        self.assertEqual(models["object"], "list")
        self.assertEqual([m["id"] for m in models["data"]], ["demo"])
        entry = models["data"][0]
        self.assertEqual(list(entry), ["id", "object", "created", "owned_by"])
        self.assertEqual((entry["object"], entry["owned_by"]), ("model", "sabrel"))
        self.assertLessEqual(abs(entry["created"] - before), 5)

        status, _, body = request(s.port, "GET", "/v1/status")
        self.assertEqual(status, 200)
        node = json.loads(body)
        self.assertEqual(node["node_id"], " node a ")
        self.assertTrue(node["healthy"])
        self.assertEqual(node["sessions"], [])
        self.assertEqual(node["active_sessions"], 0)

        status, headers, body = request(s.port, "GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        self.assertIn('sabrel_requests_total{endpoint="/health",status="200"} 1\n', body)
        self.assertIn('sabrel_requests_total{endpoint="/v1/models",status="200"} 1\n', body)
        self.assertNotIn('endpoint="/metrics"', body, "a scrape is counted after its own answer")
        self.assertIn("sabrel_kv_budget_bytes ", body)
        _, _, again = request(s.port, "GET", "/metrics")
        self.assertIn('sabrel_requests_total{endpoint="/metrics",status="200"} 1\n', again)

        self.assertIn("starting sabrel server", s.output())

    def test_unknown_routes_methods_and_disabled_groups(self):
        s = self.start("--model", DEMO, "--model-id", "tiny")
        self.assertEqual(json.loads(request(s.port, "GET", "/health")[2])["model"], "tiny")
        for path in ("/v1/debug/config", "/v1/admin/models", "/nowhere"):
            status, _, body = request(s.port, "GET", path)
            self.assertEqual((status, body), (404, ""), path)
        status, _, _ = request(s.port, "GET", "/v1/chat/completions")
        self.assertEqual(status, 405)
        # Past the 2 MiB of the routes without a larger limit (chat requests take 32 MiB).
        big = "x" * (3 * 1024 * 1024)
        status, _, body = request(s.port, "POST", "/v1/completions", big, {"content-type": "application/json"})
        self.assertEqual(status, 413)
        _, _, metrics = request(s.port, "GET", "/metrics")
        self.assertIn('sabrel_requests_total{endpoint="unknown",status="404"} 2\n', metrics)
        self.assertIn('sabrel_requests_total{endpoint="/v1/debug/config",status="404"} 1\n', metrics)
        self.assertIn('sabrel_requests_total{endpoint="/v1/chat/completions",status="405"} 1\n', metrics)

    def test_stalled_connections_are_capped_and_closed(self):
        s = self.start("--model", DEMO, "--max-connections", "3", "--header-timeout", "1")
        # The readiness probe's connection may still be counted for a moment.
        time.sleep(0.2)
        held = [socket.create_connection(("127.0.0.1", s.port), timeout=5) for _ in range(3)]
        try:
            with socket.create_connection(("127.0.0.1", s.port), timeout=5) as extra:
                refused = extra.recv(4096).decode()
            self.assertTrue(refused.startswith("HTTP/1.1 503 Service Unavailable"), refused)
            self.assertIn("too many open connections (at most 3); try again later", refused)
            # A connection that never sends its request is closed once the
            # header timeout passes, without an answer.
            started = time.monotonic()
            for conn in held:
                self.assertEqual(conn.recv(4096), b"")
            self.assertLess(time.monotonic() - started, 5)
        finally:
            for conn in held:
                conn.close()
        status, _, _ = request(s.port, "GET", "/health")
        self.assertEqual(status, 200)

    def test_answer_ids_differ_between_servers(self):
        # Two servers started together (same host, same second): each numbers its answers from 1,
        # and the part before the count tells the processes apart.
        servers = [self.start("--model", DEMO), self.start("--model", DEMO)]
        middles = []
        for s in servers:
            ids = []
            for path, body in (("/v1/chat/completions",
                                {"model": "demo", "max_tokens": 2, "messages": [{"role": "user", "content": "Hi"}]}),
                               ("/v1/completions", {"model": "demo", "max_tokens": 2, "prompt": "Hi"})):
                status, _, answer = request(s.port, "POST", path, json.dumps(body),
                                            {"content-type": "application/json"})
                self.assertEqual(status, 200, answer)
                ids.append(json.loads(answer)["id"])
            match = re.fullmatch(r"chatcmpl-([0-9a-f]{16})-1", ids[0])
            self.assertIsNotNone(match, ids)
            self.assertEqual(ids[1], f"cmpl-{match.group(1)}-2")
            middles.append(match.group(1))
        self.assertNotEqual(middles[0], middles[1])

    def test_start_up_failures(self):
        cases = [
            (["--model", DEMO, "--node-id", "   "], "error: node_id must not be empty"),
            (["--model", DEMO, "--max-sessions", "0"], "error: max_sessions must be greater than zero"),
            (["--model", DEMO, "--max-loaded-models", "0"],
             "error: max_loaded_models must be greater than zero when set"),
            (["--model", DEMO, "--header-timeout", "0"],
             "error: header_timeout must be between 1 and 86400 seconds, not 0"),
            (["--model", DEMO, "--keep-alive-timeout", "86401"],
             "error: keep_alive_timeout must be between 1 and 86400 seconds, not 86401"),
            (["--model", DEMO, "--max-connections", "0"], "error: max_connections must be greater than zero"),
        ]
        for args, message in cases:
            proc = subprocess.run([EXE, "serve", "--addr", f"127.0.0.1:{free_port()}", *args],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(proc.returncode, 1, args)
            self.assertIn(message, proc.stderr, args)

    def test_taken_port_fails_after_start_up_is_announced(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            proc = subprocess.run([EXE, "serve", "--model", DEMO, "--addr", f"127.0.0.1:{port}"],
                                  capture_output=True, text=True, timeout=60,
                                  env=dict(os.environ, SABREL_LOG="info", NO_COLOR="1"))
        self.assertEqual(proc.returncode, 1)
        self.assertIn("starting sabrel server", proc.stdout)
        self.assertIn("error: Address already in use (os error 98)", proc.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
