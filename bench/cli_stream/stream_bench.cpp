// What streaming one token to standard output costs `generate --stream` and
// `run` when standard output is a pipe, a reader draining the other end as
// a program reading the answer would.
//
//   EveryPiece   every piece written and flushed: one system call per token,
//                what a terminal gets, and what every output got before
//                pipes and files were flushed by line or interval
//   Buffered     the command's own writer on a pipe: flushed when a line
//                ends or 5 ms after the last flush
//
// Each iteration is one token of 6 bytes (" token"); every 64th ends a line,
// as a long answer's paragraphs do.
//
//   build-bench/bench/bench_cli_stream
//
// Measured 2026-12-15 on 8 shared AMD EPYC cores at 2.1 GHz, Release build:
// EveryPiece 2917 ns per token, Buffered 124 ns.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <thread>

#include "sabrel-cli/stream_io.h"

namespace {

void stream_tokens(benchmark::State& state, bool every_piece) {
  int fds[2];
  if (::pipe(fds) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  std::thread reader([fd = fds[0]] {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  std::FILE* out = ::fdopen(fds[1], "w");
  sabrel::cli::StreamedOutput output(sabrel::cli::Streams{stdin, out, stderr}, /*terminal=*/every_piece);
  size_t n = 0;
  for (auto _ : state) {
    const std::string_view piece = ++n % 64 == 0 ? " token\n" : " token";
    if (!output.write(piece)) state.SkipWithError("write failed");
  }
  std::fclose(out);  // ends the reader
  reader.join();
  ::close(fds[0]);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void EveryPiece(benchmark::State& state) { stream_tokens(state, true); }
void Buffered(benchmark::State& state) { stream_tokens(state, false); }

BENCHMARK(EveryPiece)->MinTime(0.5);
BENCHMARK(Buffered)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
