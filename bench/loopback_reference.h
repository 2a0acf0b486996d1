#pragma once
// The loopback reference of the transport benchmarks: frames of
// state.range(0) bytes written and read back whole with plain send and recv
// over a loopback TCP pair.

#include <benchmark/benchmark.h>

#include <vector>

#include "tests/support/loopback_pair.h"

namespace vault_bench {

inline void rawLoopback(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  vault_test::LoopbackPair pair;
  std::vector<char> frame(static_cast<std::size_t>(size), 'p'), buffer(static_cast<std::size_t>(size));
  for (auto _ : state) {
    for (int sent = 0; sent < size;) sent += winsock::send(pair.server, frame.data() + sent, size - sent, 0);
    for (int got = 0; got < size;) got += winsock::recv(pair.client, buffer.data() + got, size - got, 0);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
}

}  // namespace vault_bench
