"""End-to-end runs of `sabrel serve` on the pipeline fixture packages, over plain HTTP.

Greedy answers are compared with the numpy references of the packages (build/fixtures/
pipeline_references): a vision-language chat with an image given as a data URI or fetched
from a local HTTP server, a speech chat with an `input_audio` part, and transcriptions of a
WAV file in both response formats.
"""
import base64
import http.server
import json
import os
import random
import shutil
import struct
import tempfile
import threading
import unittest
import zlib

from test_serve_end_to_end import MODELS, Server, request

FIXTURES = os.environ["SABREL_TEST_FIXTURES"]
REFS = os.path.join(FIXTURES, "pipeline_references")
SANITIZED = float(os.environ.get("SABREL_TEST_SLOWDOWN", "1")) > 1


def reference(name):
    with open(os.path.join(REFS, name + ".json")) as f:
        return json.load(f)


def file_bytes(name):
    with open(os.path.join(REFS, name), "rb") as f:
        return f.read()


PNG = file_bytes("image.png")
WAV = file_bytes("speech.wav")
VLM_TEXT = reference("vlm")["text"]
SPEECH = reference("speech_wav")


def chat_body(model, parts, max_tokens, stream=False):
    return json.dumps({"model": model, "max_tokens": max_tokens, "stream": stream,
                       "messages": [{"role": "user", "content": parts}]})


def image_chat(model, url):
    return chat_body(model, [{"type": "text", "text": "<|image|>Describe the image"},
                             {"type": "image_url", "image_url": {"url": url}}], 12)


def audio_chat(model):
    return chat_body(model, [{"type": "input_audio",
                              "input_audio": {"data": base64.b64encode(WAV).decode(), "format": "wav"}}], 32)


def png_rgb(width, height, pixels):
    """An 8-bit RGB PNG of `pixels` (bytes, row-major)."""
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    stride = 3 * width
    raw = b"".join(b"\x00" + pixels[y * stride:(y + 1) * stride] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def chat(port, body):
    status, headers, text = request(port, "POST", "/v1/chat/completions", body, {"content-type": "application/json"})
    answer = json.loads(text) if text else {}
    if status == 200:
        return status, headers, answer["choices"][0]["message"]["content"]
    return status, headers, answer.get("error", {}).get("message", text)


def multipart(fields):
    """A multipart/form-data body of (name, value) or (name, value, filename) fields, and its content type."""
    boundary = "sabrel-e2e-7d1f"
    body = b""
    for name, value, *filename in fields:
        filename = filename[0] if filename else None
        disposition = f'form-data; name="{name}"' + (f'; filename="{filename}"' if filename else "")
        body += f"--{boundary}\r\nContent-Disposition: {disposition}\r\n\r\n".encode()
        body += (value if isinstance(value, bytes) else value.encode()) + b"\r\n"
    body += f"--{boundary}--\r\n".encode()
    return body, f"multipart/form-data; boundary={boundary}"


def transcribe(port, fields):
    body, content_type = multipart(fields)
    return request(port, "POST", "/v1/audio/transcriptions", body, {"content-type": content_type})


class ImageHost:
    """A local HTTP server with a redirect to /image.png at /hop, the `files` given by path, and the
    reference image at any other path."""

    def __init__(self, files=None):
        files = files or {}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path == "/hop":
                    self.send_response(302)
                    self.send_header("Location", "/image.png")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body = files.get(self.path, PNG)
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class ServePipelines(unittest.TestCase):
    def start(self, *args, env=None):
        server = Server(*args, env=env)
        self.addCleanup(server.stop)
        server.wait_ready()
        return server

    def models_dir(self, **packages):
        root = tempfile.mkdtemp(prefix="sabrel-models-")
        self.addCleanup(shutil.rmtree, root, True)
        for name, path in packages.items():
            shutil.copytree(path, os.path.join(root, name))
        return root

    def test_models_dir_serves_pipelines_next_to_engine_models(self):
        root = self.models_dir(demo=os.path.join(MODELS, "demo"), speech=os.path.join(FIXTURES, "pipeline_speech"),
                               vlm=os.path.join(FIXTURES, "pipeline_vlm"))
        s = self.start("--models-dir", root)
        status, _, body = request(s.port, "GET", "/v1/models")
        self.assertEqual(status, 200)
        self.assertEqual(sorted(m["id"] for m in json.loads(body)["data"]), ["demo", "speech", "vlm"])

        status, _, content = chat(s.port, chat_body("demo", "Hello, who are you?", 64))
        self.assertEqual(status, 200, content)
        self.assertTrue(content.startswith("Hello from sabrel"), content)

        png_uri = "data:image/png;base64," + base64.b64encode(PNG).decode()
        self.assertEqual(chat(s.port, image_chat("vlm", png_uri))[::2], (200, VLM_TEXT))
        self.assertEqual(chat(s.port, audio_chat("speech"))[::2], (200, SPEECH["no_language"]["text"]))
        # An engine model takes no images; the speech model none either (it has no image program).
        self.assertEqual(chat(s.port, image_chat("demo", png_uri))[::2],
                         (400, "this model does not support image input"))
        self.assertEqual(chat(s.port, image_chat("speech", png_uri))[::2],
                         (400, "this pipeline model does not support image input"))

        status, headers, body = transcribe(s.port, [("file", WAV, "speech.wav"), ("model", "speech"),
                                                    ("language", "en")])
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(json.loads(body), {"text": SPEECH["language_en"]["text"]})
        status, headers, body = transcribe(s.port, [("model", "speech"), ("response_format", "text"),
                                                    ("file", WAV, "speech.wav")])
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "text/plain; charset=utf-8")
        self.assertEqual(body, SPEECH["no_language"]["text"])
        status, _, body = transcribe(s.port, [("model", "speech"), ("file", WAV, "a.wav"), ("file", WAV, "b.wav")])
        self.assertEqual((status, json.loads(body)["error"]["message"]),
                         (400, "invalid multipart form: the form has more than one 'file' part; send it once"))

        # Transcriptions have no route label of their own: they count under "unknown".
        _, _, metrics = request(s.port, "GET", "/metrics")
        self.assertIn('sabrel_requests_total{endpoint="unknown",status="200"} 2\n', metrics)
        self.assertIn('sabrel_requests_total{endpoint="unknown",status="400"} 1\n', metrics)

        # The route takes bodies up to 26,214,400 bytes, past the 2 MiB of the others; a field it does not
        # read is passed over.
        fields = [("model", "speech"), ("file", WAV, "speech.wav")]
        overhead = len(multipart([("prompt", b"")] + fields)[0])
        status, _, body = transcribe(s.port, [("prompt", b"x" * (26214400 - overhead))] + fields)
        self.assertEqual((status, json.loads(body)), (200, {"text": SPEECH["no_language"]["text"]}))
        self.assertEqual(transcribe(s.port, [("prompt", b"x" * (26214401 - overhead))] + fields)[0], 413)

    def test_image_urls_reach_the_servers_own_network_only_when_allowed(self):
        host = ImageHost()
        self.addCleanup(host.stop)
        vlm = os.path.join(FIXTURES, "pipeline_vlm")
        closed = self.start("--model", vlm, "--model-id", "vlm")
        status, _, message = chat(closed.port, image_chat("vlm", host.origin + "/image.png"))
        self.assertEqual(status, 400)
        self.assertEqual(message,
                         f"invalid image input: What: image URL fetch refused for {host.origin}. Why: 127.0.0.1 is a "
                         "loopback address, and image URLs may not reach the server's own network. How: host the "
                         "image at a public address or send it as a base64 data URI; the server operator can allow "
                         "such addresses with --allow-private-media-urls.")

        opened = self.start("--model", vlm, "--model-id", "vlm", "--allow-private-media-urls")
        self.assertEqual(chat(opened.port, image_chat("vlm", host.origin + "/image.png"))[::2], (200, VLM_TEXT))
        self.assertEqual(chat(opened.port, image_chat("vlm", host.origin + "/hop"))[::2], (200, VLM_TEXT))
        by_env = self.start("--model", vlm, "--model-id", "vlm", env={"SABREL_ALLOW_PRIVATE_MEDIA_URLS": "true"})
        self.assertEqual(chat(by_env.port, image_chat("vlm", host.origin + "/image.png"))[::2], (200, VLM_TEXT))

    def test_images_too_large_together_are_refused_before_any_is_decoded(self):
        # 4096x4096 black RGB: 49 KB on the wire, 48 MiB decoded. Sixty of them (2.9 GB decoded) by URL and
        # thirty (1.4 GB) as data URIs are refused by their headers: the server's peak resident memory, model
        # included, stays under 200 MB.
        with open(os.path.join(FIXTURES, "media", "rgb_4096x4096_black.png"), "rb") as f:
            big = f.read()
        host = ImageHost({"/big.png": big})
        self.addCleanup(host.stop)
        s = self.start("--model", os.path.join(FIXTURES, "pipeline_vlm"), "--model-id", "vlm",
                       "--allow-private-media-urls")

        def many(url, count):
            parts = [{"type": "text", "text": "<|image|>" * count + "Describe the image"}]
            return chat_body("vlm", parts + [{"type": "image_url", "image_url": {"url": url}}] * count, 12)

        def peak_bytes():
            with open(f"/proc/{s.proc.pid}/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) * 1024

        loaded = peak_bytes()
        for url, count in ((host.origin + "/big.png", 60),
                           ("data:image/png;base64," + base64.b64encode(big).decode(), 30)):
            status, _, message = chat(s.port, many(url, count))
            self.assertEqual(status, 400, message)
            self.assertIn("What: the images are too large to decode together. Why: their headers give "
                          f"{count * 4096 * 4096 * 3} bytes of decoded pixels in all", message)
            peak = peak_bytes()
            # Sanitized builds start far bigger; what the requests add is what they would decode.
            self.assertLess(peak - loaded, 150_000_000, f"{count} images: peak RSS {peak} bytes, {loaded} loaded")
            if not SANITIZED:
                self.assertLess(peak, 200_000_000, f"{count} images: peak RSS {peak} bytes")

    def test_a_photo_fits_in_a_data_uri(self):
        s = self.start("--model", os.path.join(FIXTURES, "pipeline_vlm"), "--model-id", "vlm")
        # A photo-sized PNG of noise (2.4 MB, past the 2 MiB of the other routes) is answered.
        rows = random.Random(35).randbytes(3 * 1024 * 768)
        photo = png_rgb(1024, 768, rows)
        self.assertGreater(len(photo), 2 * 1024 * 1024)
        status, _, content = chat(s.port, image_chat("vlm", "data:image/png;base64," + base64.b64encode(photo).decode()))
        self.assertEqual(status, 200, content)
        # The route takes bodies up to 33,554,432 bytes (JSON may end in white space), and no more.
        body = image_chat("vlm", "data:image/png;base64," + base64.b64encode(PNG).decode())
        self.assertEqual(chat(s.port, body + " " * (33554432 - len(body)))[::2], (200, VLM_TEXT))
        status, _, text = request(s.port, "POST", "/v1/chat/completions", body + " " * (33554433 - len(body)),
                                  {"content-type": "application/json"})
        self.assertEqual((status, text), (413, "Failed to buffer the request body: length limit exceeded"))

    def test_a_full_pipeline_driver_answers_429(self):
        s = self.start("--model", os.path.join(FIXTURES, "pipeline_vlm"), "--model-id", "vlm", "--max-queue-depth", "1")
        body = image_chat("vlm", "data:image/png;base64," + base64.b64encode(PNG).decode())
        # One permit: requests that arrive while another runs are refused at once. Rounds of
        # simultaneous requests go on until one is refused.
        refused = []
        for _ in range(20):
            barrier = threading.Barrier(12)
            answers = []

            def one():
                barrier.wait()
                answers.append(chat(s.port, body))
            threads = [threading.Thread(target=one) for _ in range(12)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            for status, headers, content in answers:
                if status == 429:
                    refused.append((headers.get("retry-after"), content))
                else:
                    self.assertEqual((status, content), (200, VLM_TEXT))
            if refused:
                break
        self.assertTrue(refused, "no request was refused")
        self.assertEqual(refused[0], ("1", "generation capacity exceeded; retry after the server finishes queued work"))

    def test_a_pipeline_that_fails_to_load_says_why(self):
        root = tempfile.mkdtemp(prefix="sabrel-config-")
        self.addCleanup(shutil.rmtree, root, True)
        broken = os.path.join(FIXTURES, "pipeline_negative", "path_missing")
        config = os.path.join(root, "models.toml")
        with open(config, "w") as f:
            f.write(f'[[models]]\nid = "demo"\npath = "{os.path.join(MODELS, "demo")}"\n\n'
                    f'[[models]]\nid = "broken"\npath = "{broken}"\neager = false\n')
        s = self.start("--models-config", config)
        status, _, message = chat(s.port, chat_body("broken", "Hello", 4))
        self.assertEqual(status, 500)
        self.assertTrue(message.startswith("failed to load model 'broken': Failed to discover pipeline directory: "),
                        message)
        self.assertNotIn("from '", message)


if __name__ == "__main__":
    unittest.main(verbosity=2)
