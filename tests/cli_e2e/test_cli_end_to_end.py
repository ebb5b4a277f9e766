"""End-to-end runs of the `sabrel` executable and of `_sabrel_server._run_cli`.

Every command-line case runs through both entry points in a fresh process.
The module runner exits with 100 + the value `_run_cli` returned, so a status
below 100 means the native code ended the interpreter instead of returning.
"""
import ctypes
import os
import subprocess
import sys
import unittest

EXE = os.environ["SABREL_TEST_EXE"]
ORT_LIB = os.environ["SABREL_TEST_ORT_LIB"]
MODELS = os.environ["SABREL_TEST_MODELS"]
DEMO = os.path.join(MODELS, "demo")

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


# (args, env, status, stdout check, stderr check); a check is either the exact
# text or a callable.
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
    (["ls", "-h"], {}, 0, contains("Usage: sabrel list --models-dir <MODELS_DIR>", "SABREL_MODELS_DIR=]"), ""),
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
    # Parsed correctly, then refused because the machinery is not built yet.
    (["generate", "--model", DEMO, "Hello"], {}, 1, "",
     one_error_line("the generation engine is not available in this build yet")),
    (["run", "--model", DEMO], {}, 1, "", one_error_line("the generation engine is not available")),
    (["show", DEMO], {}, 1, "", one_error_line("the 'show' command is not available")),
    (["serve", "--model", "m"], {"SABREL_DEBUG_ENDPOINTS": "true"}, 1, "",
     one_error_line("the 'serve' command is not available")),
]


class CommandLine(unittest.TestCase):
    def check(self, runner, case):
        args, env, status, out_check, err_check = case
        got_status, out, err = runner(args, env)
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

    def test_import_needs_onnx_runtime_loaded_first(self):
        env = clean_env()
        env.pop("LD_LIBRARY_PATH", None)
        p = subprocess.run([sys.executable, "-c", "import _sabrel_server"], env=env, capture_output=True, text=True)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("ImportError", p.stderr)
        self.assertIn("libonnxruntime.so.1", p.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
