// Reading a PROXY protocol header, once per connection:
//   v1 TCP4: a whole line, "PROXY TCP4 192.0.2.7 198.51.100.1 51324 443\r\n",
//     `ns` per Read, against inet_pton reading the line's two addresses
//     (copied out as the C strings it needs) as the reference: `inet_pton_ns`,
//     `ratio` = ns / inet_pton_ns.
//   v2 TCP4: the 28-byte binary block of the same connection, `ns` per Read.
//   v1 TCP6 byte by byte: a line of two full-length IPv6 addresses arriving
//     one byte at a time, Read called on every prefix as a server would (the
//     slowest way a header can arrive), `ns` for the whole arrival.
// Times are the thread's CPU time, so that other work on a shared machine does
// not count against the figures.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstring>
#include <string>
#include <string_view>

#include "proxy/header.hpp"

namespace {

using qel::proxy::Read;
using qel::proxy::Status;

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr int kBatch = 1 << 16;

const std::string kV1Tcp4 = "PROXY TCP4 192.0.2.7 198.51.100.1 51324 443\r\n";
const std::string kV2Tcp4(
    "\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c"
    "\xc0\x00\x02\x07\xc6\x33\x64\x01\xc8\x7c\x01\xbb",
    28);
const std::string kV1Tcp6 =
    "PROXY TCP6 2001:db8:85a3:1234:5678:8a2e:370:7334 2001:db8:85a3:1234:5678:8a2e:370:1 "
    "51324 443\r\n";

// Seconds for a batch of Reads of `header`, each kept from being optimised away.
double readBatch(std::string_view header) {
  const double begin = cpuSeconds();
  for (int i = 0; i < kBatch; ++i) {
    benchmark::DoNotOptimize(header.data());
    const auto r = Read(header);
    benchmark::DoNotOptimize(r.header.source.bits);
    if (r.status != Status::Done) std::abort();
  }
  return cpuSeconds() - begin;
}

// The reference: the two address texts of the v1 line, each copied into a
// buffer of its own and read by inet_pton.
double inetPtonBatch(std::string_view line) {
  const std::size_t a = line.find(' ', 11), b = line.find(' ', a + 1);
  const std::string_view source = line.substr(11, a - 11),
                         destination = line.substr(a + 1, b - a - 1);
  const double begin = cpuSeconds();
  for (int i = 0; i < kBatch; ++i) {
    char text[64];
    in_addr out[2];
    benchmark::DoNotOptimize(line.data());
    std::memcpy(text, source.data(), source.size());
    text[source.size()] = 0;
    int ok = inet_pton(AF_INET, text, &out[0]);
    std::memcpy(text, destination.data(), destination.size());
    text[destination.size()] = 0;
    ok &= inet_pton(AF_INET, text, &out[1]);
    benchmark::DoNotOptimize(out);
    if (ok != 1) std::abort();
  }
  return cpuSeconds() - begin;
}

void BM_ReadV1Tcp4(benchmark::State& state) {
  double ours = 0, base = 0;
  for (auto _ : state) {
    const double s = readBatch(kV1Tcp4);
    base += inetPtonBatch(kV1Tcp4);
    ours += s;
    state.SetIterationTime(s);
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ns"] = ours / n * 1e9;
  state.counters["inet_pton_ns"] = base / n * 1e9;
  state.counters["ratio"] = ours / base;
}
BENCHMARK(BM_ReadV1Tcp4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ReadV2Tcp4(benchmark::State& state) {
  double ours = 0;
  for (auto _ : state) {
    const double s = readBatch(kV2Tcp4);
    ours += s;
    state.SetIterationTime(s);
  }
  state.counters["ns"] = ours / (static_cast<double>(state.iterations()) * kBatch) * 1e9;
}
BENCHMARK(BM_ReadV2Tcp4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_ReadV1Tcp6ByteByByte(benchmark::State& state) {
  constexpr int kArrivals = 256;
  double total = 0;
  for (auto _ : state) {
    const double begin = cpuSeconds();
    for (int i = 0; i < kArrivals; ++i) {
      for (std::size_t n = 1; n <= kV1Tcp6.size(); ++n) {
        benchmark::DoNotOptimize(kV1Tcp6.data());
        const auto r = Read(std::string_view(kV1Tcp6).substr(0, n));
        if ((r.status == Status::Done) != (n == kV1Tcp6.size())) std::abort();
      }
    }
    const double s = cpuSeconds() - begin;
    total += s;
    state.SetIterationTime(s);
  }
  state.counters["ns"] = total / (static_cast<double>(state.iterations()) * kArrivals) * 1e9;
  state.SetLabel(std::to_string(kV1Tcp6.size()) + " bytes");
}
BENCHMARK(BM_ReadV1Tcp6ByteByByte)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
