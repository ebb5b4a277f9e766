#!/usr/bin/python3
"""How long `sabrel` takes to start, and how much memory it needs, beside a
program that links only ONNX Runtime (startup_bare_ort, built in the same
tree).

Each command is run ROUNDS times, the commands interleaved round by round so
that a busy machine slows them alike, each through startup_launch, which
reports its wall time from fork to exit, the processor time it used and its
peak resident memory. The table gives, per command, the median and the least
wall time, the median processor time and the median peak memory, each with
its difference to the baseline the command is compared with:

  sabrel --version, sabrel version,        against  startup_bare_ort version
  sabrel show, sabrel list
  sabrel generate --max-new-tokens 1       against  startup_bare_ort generate
                                                    (the load and the first
                                                    decoder run of a bare loop)

Both generate on one intra-op thread over the demo model's graph. On a busy
machine the least wall time and the processor time are the steadier figures.

With --libraries, the baseline is also run with each shared library that
`sabrel` names beyond ONNX Runtime's preloaded (LD_PRELOAD), one at a time:
what loading and initialising that library and those it brings costs a
process that never uses it. --also LABEL=PATH runs the same commands with
another `sabrel` build (an earlier commit, say) in the same rounds.

  bench/startup/startup_bench.py --sabrel build-bench/sabrel-cli/sabrel \\
      --bare build-bench/bench/startup_bare_ort \\
      --launch build-bench/bench/startup_launch --models models \\
      [--rounds 30] [--libraries] [--also before=/path/to/old/sabrel]

(`make bench` runs it as build-bench/bench/bench_startup, with --libraries.)

Measured 2026-12-15 on 8 shared AMD EPYC cores at 2.1 GHz (load average
about 5), Release builds, 40 rounds, medians: extra wall time and peak memory
over the bare program (20.1 ms, 8.5 MB; generate 124.0 ms, 37.2 MB), with
libcurl linked and libprotobuf shared (44 libraries at start) -> with libcurl
opened at the first image fetch and protobuf linked in (14 libraries):
  --version   +24.8 ms +9.7 MB  ->  +3.7 ms +3.0 MB
  version     +25.1 ms +9.8 MB  ->  +4.8 ms +3.0 MB
  show        +26.0 ms +11.1 MB ->  +8.7 ms +4.4 MB
  list        +24.9 ms +10.0 MB ->  +4.6 ms +3.3 MB
  generate    +39.3 ms +13.8 MB ->  +3.0 ms +7.0 MB
What each library cost the bare program, preloaded: libcurl.so.4 with its
chain +18.2 ms +6.1 MB, libprotobuf.so.32 +2.7 ms +1.9 MB; libyaml,
libutf8proc, libfmt, libpng16 and libjpeg each within the noise (-0.9 to
+0.4 ms, at most +0.13 MB), so they stay shared. Opening libcurl at the first
fetch takes 15 to 20 ms, once per process. Of generate's +7.0 MB, 0.3 MB is
heap; the rest is the executable's own code that the load and the tokenizer
touch (5.7 MB resident of it), shared and clean.
"""

import argparse
import os
import statistics
import subprocess
import sys


def run_once(launch, argv, env):
    done = subprocess.run([launch] + argv, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit(f"startup_bench: {' '.join(argv)} failed: {done.stderr.strip()}")
    wall_us, cpu_us, rss_kb = done.stdout.split()
    return int(wall_us) / 1000.0, int(cpu_us) / 1000.0, int(rss_kb) / 1024.0  # ms, ms, MB


def measure(launch, cases, rounds):
    """cases: (label, argv, env) each. Returns {label: (median wall, least wall, median cpu, median MB)}."""
    runs = {label: [] for label, _, _ in cases}
    for _, argv, env in cases:  # one warm-up run each, for the page cache
        run_once(launch, argv, env)
    for _ in range(rounds):
        for label, argv, env in cases:
            runs[label].append(run_once(launch, argv, env))
    out = {}
    for label, figures in runs.items():
        wall, cpu, rss = zip(*figures)
        out[label] = (statistics.median(wall), min(wall), statistics.median(cpu), statistics.median(rss))
    return out


def loaded_libraries(binary):
    """The shared libraries ldd lists for `binary`: name -> path."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] == "=>" and parts[2].startswith("/"):
            found[parts[0]] = parts[2]
    return found


def named_libraries(binary):
    """The libraries `binary` names itself (its NEEDED entries): name -> path."""
    out = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True).stdout
    names = [line.split("[")[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]
    paths = loaded_libraries(binary)
    return {n: paths[n] for n in names if n in paths}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--sabrel", required=True)
    p.add_argument("--bare", required=True)
    p.add_argument("--launch", required=True, help="startup_launch, which runs and measures one process")
    p.add_argument("--models", required=True, help="a models directory holding demo/")
    p.add_argument("--rounds", type=int, default=30)
    p.add_argument("--libraries", action="store_true", help="also cost each library sabrel loads beyond the baseline")
    p.add_argument("--also", action="append", default=[], metavar="LABEL=PATH", help="another sabrel build to run")
    args = p.parse_args()

    model_dir = os.path.join(args.models, "demo")
    env = dict(os.environ, SABREL_INTRA_OP_THREADS="1", SABREL_LOG="warn")
    prompt = "Hello, who are you?"
    bare = args.bare
    builds = [("sabrel", args.sabrel)] + [tuple(a.split("=", 1)) for a in args.also]
    cases = [
        ("bare version", [bare, "version"], env),
        ("bare generate", [bare, "generate", os.path.join(model_dir, "model.onnx"), "32", "1"], env),
    ]
    compared = {}
    for name, exe in builds:
        for label, argv, base in (
            ("--version", ["--version"], "bare version"),
            ("version", ["version"], "bare version"),
            ("show", ["show", model_dir], "bare version"),
            ("list", ["list", "--models-dir", args.models], "bare version"),
            ("generate", ["generate", "--model", model_dir, "--max-new-tokens", "1", prompt], "bare generate"),
        ):
            cases.append((f"{name} {label}", [exe] + argv, env))
            compared[f"{name} {label}"] = base
    if args.libraries:
        bare_libraries = loaded_libraries(bare)
        seen = set()
        for _, exe in builds:
            for lib, path in named_libraries(exe).items():
                if lib not in bare_libraries and lib not in seen:
                    seen.add(lib)
                    label = f"bare version + {lib}"
                    cases.append((label, [bare, "version"], dict(env, LD_PRELOAD=path)))
                    compared[label] = "bare version"

    results = measure(args.launch, cases, args.rounds)
    print(f"startup: {args.rounds} interleaved rounds; {os.uname().machine}, {os.cpu_count()} cpus, "
          f"load average {os.getloadavg()[0]:.1f} at the end")
    for name, exe in builds:
        print(f"  {name}: {exe}: {len(loaded_libraries(exe))} shared libraries at start")
    print(f"{'command':<36} {'wall median':>15} {'wall least':>15} {'cpu median':>15} {'max RSS MB':>15}")
    for label, _, _ in cases:
        figures = results[label]
        base = results.get(compared.get(label))
        cells = []
        for i, value in enumerate(figures):
            extra = f" {value - base[i]:+6.2f}" if base else " " * 7
            cells.append(f"{value:8.2f}{extra}")
        print(f"{label:<36} " + " ".join(cells))


if __name__ == "__main__":
    main()
