"""End-to-end runs of the `sabrel` executable and of `_sabrel_server._run_cli`.

Every command-line case runs through both entry points in a fresh process.
The module runner exits with 100 + the value `_run_cli` returned, so a status
below 100 means the native code ended the interpreter instead of returning.
"""
import ctypes
import os
import re
import selectors
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

EXE = os.environ["SABREL_TEST_EXE"]
ORT_LIB = os.environ["SABREL_TEST_ORT_LIB"]
MODELS = os.environ["SABREL_TEST_MODELS"]
DEMO = os.path.join(MODELS, "demo")
SOURCE = os.environ["SABREL_TEST_SOURCE"]
BUILD = os.environ["SABREL_TEST_BUILD"]
FIXTURES = os.path.join(BUILD, "fixtures")
GENAI_VLM = os.path.join(FIXTURES, "pipeline_vlm_grid_genai")
VLM = os.path.join(FIXTURES, "pipeline_vlm")

# The demo model answers every prompt greedily with this sentence.
with open(os.path.join(DEMO, "expected_answer.txt")) as f:
    ANSWER = f.read().rstrip("\n")
PROMPT = "Hello, who are you?"  # the README's example
QUIET = {"SABREL_LOG": "error"}  # no log lines between the generated text
BANNER = "sabrel interactive session. Enter a prompt, or an empty line / Ctrl-D to exit.\n"


def show_lines(model_dir):
    """What `show` prints for the demo model found at `model_dir`."""
    lines = (f"model directory: {model_dir}\n"
             f"model file:      {model_dir}/model.onnx\n"
             f"tokenizer:       {model_dir}/tokenizer.json\n"
             f"metadata:        {model_dir}/inference_metadata.yaml\n")
    if os.path.isfile(os.path.join(model_dir, "genai_config.json")):
        lines += f"genai config:    {model_dir}/genai_config.json\n"
    return lines + (
        "capabilities:    kv_cache, multi_head_attention\n"
        "max sequence:    512\n"
        "attention:       AttentionConfig { attention_type: \"multi_head_attention\", num_kv_heads: Some(2), "
        "num_attention_heads: Some(2), head_dim: Some(16), sliding_window: None, sink_tokens: None, "
        "key_sequence_lengths: None, fallback_behavior: None }\n"
        "quantization:    QuantizationIntent { default: Some(\"float32\"), overrides: None }\n")

MODULE_RUNNER = """
import ctypes, sys
ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
import _sabrel_server
status = _sabrel_server._run_cli(sys.argv[2:])
sys.exit(100 + status)
"""

VERSION_LINES = (
    "sabrel 0.1.0-dev.4\n"
    "execution providers: cpu, cuda\n"
    "select an execution provider at runtime with SABREL_EP (e.g. cpu, cuda).\n"
)


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("SABREL_") and k != "NO_COLOR"}
    env["PYTHONPATH"] = os.environ["PYTHONPATH"]
    env.update(extra or {})
    return env


CLOSED_PIPE = "closed"  # standard output: a pipe whose reading end is already closed


def run_process(cmd, env, stdin, stdout):
    if stdout != CLOSED_PIPE:
        p = subprocess.run(cmd, env=clean_env(env), input=stdin, capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout, p.stderr
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        p = subprocess.run(cmd, env=clean_env(env), input=stdin, stdout=write_end, stderr=subprocess.PIPE,
                           text=True, timeout=60)
    finally:
        os.close(write_end)
    return p.returncode, "", p.stderr


def run_native(args, env=None, stdin="", stdout=None):
    return run_process([EXE] + args, env, stdin, stdout)


def run_module(args, env=None, stdin="", program="/usr/local/bin/sabrel", stdout=None):
    code, out, err = run_process([sys.executable, "-c", MODULE_RUNNER, ORT_LIB, program] + args, env, stdin, stdout)
    status = code - 100 if code >= 100 else None
    return status, out, err


# (args, env, status, stdout check, stderr check[, standard input]); a check is
# either the exact text or a callable.
def starts(prefix):
    return lambda text: text.startswith(prefix)


def contains(*needles):
    return lambda text: all(n in text for n in needles)


def one_error_line(prefix):
    return lambda text: text.startswith("error: " + prefix) and text.count("\n") == 1 and text.endswith("\n")


CASES = [
    (["version"], {}, 0, VERSION_LINES, ""),
    (["--version"], {}, 0, "sabrel 0.1.0-dev.4\n", ""),
    (["-V"], {}, 0, "sabrel 0.1.0-dev.4\n", ""),
    (["--help"], {}, 0,
     lambda t: t.startswith("Run generative AI models with ONNX Runtime\n\nUsage: sabrel <COMMAND>\n")
     and "\n  list      List model directories" in t and "\n  ls " not in t, ""),
    (["help", "generate"], {}, 0, starts("Generate text from a single prompt and exit\n\n"
                                         "Usage: sabrel generate [OPTIONS] --model <MODEL> <PROMPT>\n"), ""),
    (["ls", "-h"], {}, 0, contains("Usage: sabrel list --models-dir <MODELS_DIR>", "[env: SABREL_MODELS_DIR]"), ""),
    ([], {}, 2, "", starts("Run generative AI models with ONNX Runtime\n")),
    (["bogus"], {}, 2, "", starts("error: unrecognized subcommand 'bogus'\n")),
    (["generate", "--model", "m"], {}, 2, "",
     starts("error: the following required arguments were not provided:\n  <PROMPT>\n\n"
            "Usage: sabrel generate [OPTIONS] --model <MODEL> <PROMPT>\n")),
    (["generate", "--model", "m", "--top-k", "few", "hi"], {}, 2, "",
     starts("error: invalid value 'few' for '--top-k <TOP_K>': invalid digit found in string\n")),
    (["serve"], {}, 2, "", contains("<--model <MODEL>|--models-dir <MODELS_DIR>|--models-config <MODELS_CONFIG>>")),
    (["serve", "--model", "m"], {"SABREL_MODELS_DIR": "d"}, 2, "", contains("cannot be used with")),
    (["serve", "--model", "m"], {"SABREL_ADMIN_ENDPOINTS": "1"}, 2, "", contains("expected 'true' or 'false'")),
    (["list"], {}, 2, "", contains("--models-dir <MODELS_DIR>")),
    (["list", "--models-dir", MODELS], {}, 0, f"demo\t{DEMO}\n", ""),
    (["ls"], {"SABREL_MODELS_DIR": MODELS}, 0, f"demo\t{DEMO}\n", ""),
    (["ls", "--models-dir", MODELS], {"SABREL_MODELS_DIR": "/nonexistent"}, 0, f"demo\t{DEMO}\n", ""),
    (["list", "--models-dir", "/nonexistent/models"], {}, 1, "",
     "error: failed to read models directory '/nonexistent/models': No such file or directory (os error 2)\n"),
    (["list", "--models-dir", DEMO], {}, 1, "",
     f"error: no model directories found in '{DEMO}' (a model directory must contain tokenizer.json, model.onnx, "
     "or genai_config.json)\n"),
    (["generate", "--model", DEMO, PROMPT], QUIET, 0, ANSWER + "\n", ""),
    # A file inside the model directory stands for the directory.
    (["generate", "--stream", "--model", os.path.join(DEMO, "inference_metadata.yaml"), PROMPT], QUIET, 0,
     ANSWER + "\n", ""),
    # The sampling flags reach the generation: a stop text stays in the output,
    # a token limit cuts it, and the choice stays greedy whatever the filters.
    (["generate", "--model", DEMO, "--stop", "zzz", "--stop", " sabrel", PROMPT], QUIET, 0, "Hello from sabrel\n", ""),
    (["generate", "--model", DEMO, "--max-new-tokens", "2", "--temperature", "0.5", "--top-k", "3", "--top-p",
      "0.5", "--stream", PROMPT], QUIET, 0, "Hello from\n", ""),
    (["generate", "--model", DEMO, "--max-new-tokens", "0", PROMPT], QUIET, 1, "",
     "error: max_new_tokens must be greater than zero\n"),
    (["generate", "--model", DEMO, "--temperature", "-1", PROMPT], QUIET, 1, "",
     "error: temperature must be finite and non-negative\n"),
    # Log lines of the model's loading come first on standard output.
    (["generate", "--model", DEMO, PROMPT], {}, 0, lambda t: t.endswith("\n" + ANSWER + "\n") and " INFO " in t, ""),
    # The engine's message carries its cause's text, so the cause is not shown again.
    (["generate", "--model", "/nonexistent/model", "Hello"], {}, 1, "",
     "error: Failed to resolve model directory: Invalid argument: model directory does not exist: /nonexistent/model"
     "\n"),
    (["run", "--model", DEMO], QUIET, 0, f">>> {ANSWER}\n>>> {ANSWER}\n>>> ", BANNER + "\n", PROMPT + "\n  who?  \n"),
    (["run", "--model", DEMO], QUIET, 0, f">>> {ANSWER}\n>>> ", BANNER, "hi\r\n\r\nnot a prompt\n"),
    (["run", "--model", DEMO, "--max-new-tokens", "1"], QUIET, 0, ">>> Hello\n>>> ", BANNER + "\n", "a\n"),
    (["run", "--model", "/nonexistent/model"], {}, 1, "",
     one_error_line("Failed to resolve model directory: Invalid argument: model directory does not exist")),
    # A pipeline package, described natively or by genai_config.json alone, is the server's to run.
    (["generate", "--model", VLM, "Describe the image"], QUIET, 1, "",
     f"error: {VLM} is a pipeline package (several models that work together), and the command line runs "
     f"single-decoder models only; serve it with: sabrel serve --model {VLM}\n"),
    (["run", "--model", GENAI_VLM], QUIET, 1, "",
     f"error: {GENAI_VLM} is a pipeline package (several models that work together), and the command line runs "
     f"single-decoder models only; serve it with: sabrel serve --model {GENAI_VLM}\n", "Describe the image\n"),
    (["show", DEMO], {}, 0, show_lines(DEMO), ""),
    (["show", os.path.join(DEMO, "inference_metadata.yaml")], {}, 0, show_lines(DEMO), ""),
    (["show", "/nonexistent/model"], {}, 1, "",
     "error: Invalid argument: model directory does not exist: /nonexistent/model\n"),
    # A package described by genai_config.json alone: the files it is loaded from, no metadata file.
    (["show", GENAI_VLM], {}, 0,
     f"model directory: {GENAI_VLM}\nmodel file:      {GENAI_VLM}/decoder.onnx\n"
     f"tokenizer:       {GENAI_VLM}/tokenizer.json\nmetadata:        (none)\n"
     f"genai config:    {GENAI_VLM}/genai_config.json\n", ""),
    # A pipeline package that fails admission ends start-up with its reason.
    (["serve", "--model", os.path.join(FIXTURES, "pipeline_negative", "preprocessing_without_vision")], QUIET, 1, "",
     "error: failed to load model 'preprocessing_without_vision' from "
     f"'{os.path.join(FIXTURES, 'pipeline_negative', 'preprocessing_without_vision')}': Failed to discover pipeline "
     "directory: Invalid argument: package admission rejected vision.pixel_values: the image preprocessing endpoint "
     "is incomplete: preprocessing.image is declared for an autoregressive pipeline, but pipeline.vision has no prompt "
     "expansion program. How to fix: regenerate the native sidecar with a pipeline.vision expansion contract that "
     "matches the preprocessing program\n"),
    # Parsed correctly, then refused by the server's start-up checks before any model loads.
    (["serve", "--model", "m"], {"SABREL_DEBUG_ENDPOINTS": "true", "SABREL_NODE_ID": "   "}, 1, "",
     "error: node_id must not be empty\n"),
]


class CommandLine(unittest.TestCase):
    def check(self, runner, case):
        args, env, status, out_check, err_check = case[:5]
        stdin = case[5] if len(case) > 5 else ""
        got_status, out, err = runner(args, env, stdin)
        self.assertEqual(got_status, status, f"{args}: stdout={out!r} stderr={err!r}")
        for name, text, check in (("stdout", out, out_check), ("stderr", err, err_check)):
            if callable(check):
                self.assertTrue(check(text), f"{args}: unexpected {name}: {text!r}")
            else:
                self.assertEqual(text, check, f"{args}: {name}")

    def test_native_executable(self):
        for case in CASES:
            with self.subTest(args=case[0]):
                self.check(run_native, case)

    def test_python_module_returns_every_status(self):
        for case in CASES:
            with self.subTest(args=case[0]):
                self.check(run_module, case)

    def test_a_closed_standard_output_is_a_reported_error(self):
        for runner in (run_native, run_module):
            with self.subTest(runner=runner.__name__):
                status, _, err = runner(["version"], stdout=CLOSED_PIPE)
                self.assertEqual(status, 1)
                self.assertEqual(err, "error: could not write to standard output: Broken pipe (os error 32)\n")

    def test_program_name_is_the_file_name(self):
        status, _, err = run_module(["bogus"], program="/opt/tools/mytool")
        self.assertEqual(status, 2)
        self.assertIn("\nUsage: mytool <COMMAND>\n", err)
        status, _, err = run_module(["bogus"], program="")
        self.assertIn("\nUsage: sabrel <COMMAND>\n", err)


class ModelDirectories(unittest.TestCase):
    def test_show_prints_the_files_before_a_metadata_error(self):
        with tempfile.TemporaryDirectory() as tmp:
            model = os.path.join(tmp, "broken")
            os.mkdir(model)
            for name in ("model.onnx", "tokenizer.json"):
                os.symlink(os.path.join(DEMO, name), os.path.join(model, name))
            with open(os.path.join(model, "inference_metadata.yml"), "w") as f:
                f.write("model: [unclosed\n")
            os.mkdir(os.path.join(model, "genai_config.json"))  # not a regular file: not shown
            for runner in (run_native, run_module):
                status, out, err = runner(["show", model])
                self.assertEqual(status, 1, err)
                self.assertEqual(out, f"model directory: {model}\nmodel file:      {model}/model.onnx\n"
                                      f"tokenizer:       {model}/tokenizer.json\n"
                                      f"metadata:        {model}/inference_metadata.yml\n")
                self.assertTrue(err.startswith("error: Parse error: "), err)
                self.assertEqual(err.count("\n"), 1, err)

    def test_make_run_generates_from_the_demo_model(self):
        p = subprocess.run([os.path.join(SOURCE, "scripts", "run-demo"), BUILD], env=clean_env(QUIET),
                           capture_output=True, text=True, timeout=120)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, f">>> {PROMPT}\n{ANSWER}\n", ""))


class LightStart(unittest.TestCase):
    # The HTTP client (and its TLS, Kerberos and LDAP chain) is loaded when an
    # image URL is fetched, and the executable carries its own protobuf
    # runtime: a command that does neither loads none of them.
    UNUSED = ("libcurl", "libssl", "libcrypto", "libgssapi_krb5", "libldap", "libprotobuf")

    @staticmethod
    def loaded(stderr):
        return sorted(set(re.findall(r"\bfile=(\S+) \[", stderr)))

    def test_commands_load_no_library_they_do_not_use(self):
        for args in (["--version"], ["version"], ["show", DEMO], ["list", "--models-dir", MODELS],
                     ["generate", "--model", DEMO, "--max-new-tokens", "1", PROMPT]):
            with self.subTest(args=args):
                status, _, err = run_native(args, env=dict(QUIET, LD_DEBUG="files"))
                self.assertEqual(status, 0, err[-2000:])
                loaded = self.loaded(err)
                self.assertIn("libonnxruntime.so.1", loaded)  # the trace did list what was loaded
                self.assertEqual([f for f in loaded if f.startswith(self.UNUSED)], [])
        # The module shares the command line and its lazy HTTP client.
        status, _, err = run_module(["version"], env={"LD_DEBUG": "files"})
        self.assertEqual(status, 0, err[-2000:])
        self.assertEqual([f for f in self.loaded(err) if f.startswith("libcurl")], [])


class PythonModule(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ctypes.CDLL(ORT_LIB, mode=ctypes.RTLD_GLOBAL)
        import _sabrel_server
        cls.m = _sabrel_server

    def test_attributes(self):
        self.assertEqual(self.m.__all__, ["_run_cli", "__version__"])
        self.assertEqual(self.m.__version__, "0.1.0-dev.4")
        self.assertEqual(self.m._run_cli.__text_signature__, "(args)")
        self.assertEqual(self.m._run_cli.__doc__,
                         "Run the CLI with `args` (an argv list including the program name) and\n"
                         "return a process exit code. The GIL is released while the command runs.")
        self.assertIn("onnxruntime", self.m.__doc__)

    def test_bad_arguments_raise_type_error_before_running(self):
        bad_calls = [
            (("sabrel version",), {}),
            ((5,), {}),
            ((["sabrel", 1],), {}),
            (([b"sabrel", "version"],), {}),
            ((None,), {}),
            ((), {}),
            ((["sabrel"], ["x"]), {}),
            ((), {"argv": ["sabrel", "version"]}),
            ((["sabrel"],), {"args": ["sabrel"]}),
        ]
        for args, kwargs in bad_calls:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    self.m._run_cli(*args, **kwargs)

    def test_bad_arguments_print_nothing(self):
        code = ("import ctypes, sys\n"
                "ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)\n"
                "import _sabrel_server\n"
                "try:\n"
                "    _sabrel_server._run_cli('sabrel version')\n"
                "except TypeError:\n"
                "    sys.exit(7)\n")
        p = subprocess.run([sys.executable, "-c", code, ORT_LIB], env=clean_env(), capture_output=True, text=True)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (7, "", ""))

    def test_keyword_argument_works_like_the_positional_one(self):
        code = ("import ctypes, sys\n"
                "ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)\n"
                "import _sabrel_server\n"
                "a = _sabrel_server._run_cli(args=('sabrel', 'version'))\n"
                "b = _sabrel_server._run_cli(['sabrel', '--help'])\n"
                "c = _sabrel_server._run_cli(['sabrel', 'nope'])\n"
                "print('returned', a, b, c)\n")
        p = subprocess.run([sys.executable, "-c", code, ORT_LIB], env=clean_env(), capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.startswith(VERSION_LINES), p.stdout)
        self.assertTrue(p.stdout.endswith("returned 0 0 2\n"), p.stdout)
        self.assertTrue(p.stderr.startswith("error: unrecognized subcommand 'nope'"), p.stderr)

    def test_the_interpreter_lock_is_released_while_a_command_runs(self):
        # `run` waits on standard input inside _run_cli; another Python thread
        # can only spin meanwhile when the command does not hold the lock.
        code = ("import ctypes, sys, threading, time\n"
                "ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)\n"
                "import _sabrel_server\n"
                "result = []\n"
                "t = threading.Thread(target=lambda: result.append(\n"
                "    _sabrel_server._run_cli(['sabrel', 'run', '--model', sys.argv[2]])))\n"
                "t.start()\n"
                "time.sleep(1.0)\n"
                "n, end = 0, time.monotonic() + 0.2\n"
                "while time.monotonic() < end:\n"
                "    n += 1\n"
                "sys.stderr.write('spun\\n')\n"
                "sys.stderr.flush()\n"
                "t.join()\n"
                "print('returned', result)\n")
        p = subprocess.Popen([sys.executable, "-c", code, ORT_LIB, DEMO], env=clean_env(QUIET), text=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            sel = selectors.DefaultSelector()
            sel.register(p.stderr, selectors.EVENT_READ)
            seen, deadline = "", time.monotonic() + 60
            while "spun\n" not in seen and time.monotonic() < deadline:
                if not sel.select(timeout=1):
                    continue
                chunk = os.read(p.stderr.fileno(), 4096).decode()
                if not chunk:
                    break
                seen += chunk
            self.assertIn("spun\n", seen, "the other thread never ran while the command waited")
            out, err = p.communicate(input="", timeout=60)  # end of input ends the session
            self.assertEqual(p.returncode, 0, seen + err)
            self.assertEqual(out, ">>> returned [0]\n")
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()

    def test_import_needs_onnx_runtime_loaded_first(self):
        env = clean_env()
        env.pop("LD_LIBRARY_PATH", None)
        p = subprocess.run([sys.executable, "-c", "import _sabrel_server"], env=env, capture_output=True, text=True)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("ImportError", p.stderr)
        self.assertIn("libonnxruntime.so.1", p.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
