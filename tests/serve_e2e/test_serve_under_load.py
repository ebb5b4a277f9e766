"""`sabrel serve` under concurrent load, over plain HTTP: every answer is what the same
request gets alone, on a model served in continuous batches (even beside JSON-mode
requests cut short by their budget), and on a model with fixed state pairs, which is served one request at a
time.

Models: the fixture packages serve_static and serve_state_pairs
(tests/fixtures/gen_serving.py).
"""
import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_serve_end_to_end import Server, request  # noqa: E402

FIXTURES = os.environ["SABREL_TEST_FIXTURES"]


def post(port, path, body, timeout=60):
    return request(port, "POST", path, json.dumps(body), {"content-type": "application/json"}, timeout=timeout)


def stream_transcript(port, body):
    """What a streaming chat answer says: its text, finish reason and error events, in order."""
    status, _, text = post(port, "/v1/chat/completions", dict(body, stream=True))
    parts = [str(status)]
    event = None
    for line in text.split("\n"):
        if line.startswith("event: "):
            event = line[len("event: "):]
        elif line.startswith("data: "):
            data = line[len("data: "):]
            if event == "error":
                parts.append("error " + json.loads(data)["error"]["message"])
            elif data == "[DONE]":
                parts.append("[DONE]")
            else:
                choice = json.loads(data)["choices"][0]
                parts.append(choice["delta"].get("content") or "")
                if choice.get("finish_reason"):
                    parts.append("finish " + choice["finish_reason"])
            event = None
    return parts


def concurrently(calls):
    """The results of the calls, run each on its own thread at once."""
    results = [None] * len(calls)
    start = threading.Barrier(len(calls))

    def run(i):
        start.wait()
        results[i] = calls[i]()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


class ServeUnderLoad(unittest.TestCase):
    def start(self, package):
        server = Server("--model", os.path.join(FIXTURES, package))
        self.addCleanup(server.stop)
        server.wait_ready()
        return server

    def test_batched_answers_are_the_lone_answers_beside_cut_short_json_ones(self):
        s = self.start("serve_static")
        bodies = [dict(b, model="serve_static") for b in [
            {"messages": [{"role": "user", "content": " wb wc wd"}], "max_tokens": 40},
            # One token cannot complete a JSON value: the answer is cut at its budget.
            {"messages": [{"role": "user", "content": " wa"}], "max_tokens": 1,
             "response_format": {"type": "json_object"}},
            {"messages": [{"role": "user", "content": " wba wca wda wea wfa wga"}], "max_tokens": 30},
            {"messages": [{"role": "user", "content": " wbaa"}], "max_tokens": 50},
            {"messages": [{"role": "user", "content": " wd wc wb"}], "max_tokens": 3,
             "response_format": {"type": "json_object"}},
        ]]
        alone = [stream_transcript(s.port, b) for b in bodies]
        for transcript in alone:
            self.assertEqual(transcript[-1], "[DONE]", transcript)
        # What the model wrote, with "length"; never a "{}" it did not write.
        self.assertEqual(alone[1], ["200", "", " ", "", "finish length", "[DONE]"])
        for _ in range(2):
            together = concurrently([lambda b=b: stream_transcript(s.port, b) for b in bodies])
            for i, (got, want) in enumerate(zip(together, alone)):
                self.assertEqual(got, want, f"request {i}")
        self.assertIn("continuous batch driver enabled", s.output())

    def test_a_static_cache_holds_requests_to_its_positions(self):
        # serve_static has no metadata file: its 128 cache positions are its context limit. Each word
        # is one token and the template adds none.
        s = self.start("serve_static")

        def chat(words, max_tokens):
            content = "".join(f" w{'abcdefghij'[i % 10]}" for i in range(words))
            return post(s.port, "/v1/chat/completions", {"model": "serve_static", "max_tokens": max_tokens,
                                                         "messages": [{"role": "user", "content": content}]})

        for words, max_tokens, total in ((200, 1, 201), (39, 100, 139), (39, 90, 129)):
            status, _, body = chat(words, max_tokens)
            self.assertEqual(status, 400, body)
            self.assertEqual(json.loads(body)["error"]["message"],
                             "What: request admission exceeded the model context limit. Why: final prefill length "
                             f"({words}) after placeholder expansion plus max_tokens ({max_tokens}) is {total}, "
                             "above 128. How: reduce the prompt, image count/expansion size, or max_tokens.")
        status, _, body = chat(39, 89)  # fills the cache exactly
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["usage"]["prompt_tokens"], 39)

    def test_state_pair_model_is_served_one_request_at_a_time(self):
        s = self.start("serve_state_pairs")
        with open(os.path.join(FIXTURES, "serve_state_pairs", "expected.json")) as f:
            expected = json.load(f)
        n = expected["max_new_tokens"]

        def complete(case):
            status, _, body = post(s.port, "/v1/completions", {"model": "serve_state_pairs", "prompt": case["prompt"],
                                                               "max_tokens": n})
            self.assertEqual(status, 200, body)
            return json.loads(body)["choices"][0]["text"]

        answers = concurrently([lambda c=c: complete(c) for c in expected["cases"] * 2])
        for answer, case in zip(answers, expected["cases"] * 2):
            self.assertEqual(answer, case["text"], case["prompt"])
        self.assertIn("continuous batch driver disabled; using per-request engine path", s.output())


if __name__ == "__main__":
    unittest.main(verbosity=2)
