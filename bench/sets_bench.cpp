// Address sets at a million prefixes, shaped as block lists are (the mix is
// kMix below: mostly IPv4 /24-/32, some IPv6 /32-/64, a few of every other
// length). Three things, each against a named baseline in the same run:
//   lookup: AddressSet::Contains on random member addresses (hit) and random
//     addresses outside the set (miss), against binary search (std::upper_bound)
//     over the same merged intervals. "throughput" runs lookups back to back;
//     "latency" makes each lookup's address depend on the previous answer, so
//     no two overlap (a connection's single lookup, cache misses included).
//     `ns` per lookup (goal: <= 50 back to back, median of the repetitions),
//     `binary_ns`, and `ratio` = ns / binary_ns. One at a time a lookup waits
//     for two dependent loads (table, then boundaries), and at a million
//     prefixes the second is mostly a miss of the L2 cache. Also by text, as
//     the server shows a peer, reading the text included.
//   memory: the index's own heap bytes per prefix (goal: <= 24), and what
//     sorted intervals alone would take (8 bytes an IPv4 one, 32 an IPv6 one).
//   building from a file of the million prefixes, one a line, written to a
//     temporary directory: ReadSetFile's seconds (goal: <= 0.5), against
//     reading the same file into memory alone.
// Times are the thread's CPU time (user and system), so that other work on a
// shared machine does not count against the figures.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/prefix_gen.hpp"
#include "sets/read.hpp"
#include "sets/sets.hpp"

namespace {

using qel::bench::generatePrefixes;
using qel::bench::hostMask;
using qel::bench::randomAddress;
using qel::bench::randomBits;
using qel::bench::text;
using qel::sets::Address;
using qel::sets::AddressSet;
using qel::sets::Bits;
using qel::sets::Prefix;

// The calling thread's CPU time in seconds.
double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr std::size_t kPrefixes = 1'000'000;

// The baseline: the same union as merged intervals per family, found by
// binary search.
class BinarySearchSet {
 public:
  explicit BinarySearchSet(const std::vector<Prefix>& prefixes) {
    for (const Prefix& p : prefixes) (p.ipv6 ? ipv6_ : ipv4_).push_back({p.first, p.last()});
    merge(ipv4_);
    merge(ipv6_);
  }
  bool Contains(const Address& a) const { return find(a.ipv6 ? ipv6_ : ipv4_, a.bits); }
  std::size_t Bytes() const { return (ipv4_.size() * 8 + ipv6_.size() * 32); }

 private:
  struct Interval {
    Bits first, last;
  };
  static void merge(std::vector<Interval>& v) {
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::size_t n = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (v[i].first <= v[n].last) {
        v[n].last = std::max(v[n].last, v[i].last);
      } else {
        v[++n] = v[i];
      }
    }
    v.resize(v.empty() ? 0 : n + 1);
  }
  static bool find(const std::vector<Interval>& v, Bits x) {
    auto it = std::upper_bound(v.begin(), v.end(), x,
                               [](Bits value, const Interval& i) { return value < i.first; });
    return it != v.begin() && x <= (it - 1)->last;
  }
  std::vector<Interval> ipv4_, ipv6_;
};

// Lookups per iteration: every query once, so that the baseline's turn,
// which pushes the index out of the caches, costs ours little.
constexpr std::size_t kBatch = 1 << 20;

struct Fixture {
  std::vector<Prefix> prefixes = generatePrefixes(kPrefixes);
  AddressSet set;
  BinarySearchSet baseline{prefixes};
  std::vector<Address> hits, misses;
  std::vector<std::string> hitTexts, missTexts;

  Fixture() {
    AddressSet::Builder builder;
    for (const Prefix& p : prefixes) builder.Add(p);
    set = builder.Build();
    std::mt19937_64 rng(2);
    while (hits.size() < kBatch) {
      const Prefix& p = prefixes[rng() % prefixes.size()];
      hits.push_back({p.ipv6, p.first | (randomBits(rng) & hostMask(p))});
    }
    while (misses.size() < kBatch) {
      // Families in the list's own proportion.
      const Address a = randomAddress(rng, rng() % 100 >= 85);
      if (!baseline.Contains(a)) misses.push_back(a);
    }
    for (const Address& a : hits) hitTexts.push_back(text(a));
    for (const Address& a : misses) missTexts.push_back(text(a));
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Runs a batch of lookups over `queries` and gives its seconds; in latency
// mode the next query's index depends on the answer, so lookups cannot overlap.
template <class Set, class Query>
double batchSeconds(const Set& set, const std::vector<Query>& queries, bool latency,
                    std::size_t& start, std::size_t& found) {
  const std::size_t mask = queries.size() - 1;
  std::size_t i = start;
  const double begin = cpuSeconds();
  if (latency) {
    for (std::size_t n = 0; n < kBatch; ++n) {
      const bool in = set.Contains(queries[i]);
      found += in;
      i = (i + 1 + in) & mask;
    }
  } else {
    for (std::size_t n = 0; n < kBatch; ++n) {
      found += set.Contains(queries[i]);
      i = (i + 1) & mask;
    }
  }
  const double seconds = cpuSeconds() - begin;
  start = i;
  return seconds;
}

// Binary-form queries (ours by Address, the baseline the same way).
void BM_Lookup(benchmark::State& state) {
  const Fixture& f = fixture();
  const bool hit = state.range(0) == 1, latency = state.range(1) == 1;
  const auto& queries = hit ? f.hits : f.misses;
  std::size_t start = 0, baseStart = 0, found = 0, baseFound = 0;
  double ours = 0, base = 0;
  for (auto _ : state) {
    const double s = batchSeconds(f.set, queries, latency, start, found);
    base += batchSeconds(f.baseline, queries, latency, baseStart, baseFound);
    ours += s;
    state.SetIterationTime(s);
  }
  if (found != baseFound) state.SkipWithError("the set and binary search disagree");
  if ((found != 0) != hit) state.SkipWithError("hits missed or misses hit");
  const double n = static_cast<double>(state.iterations() * kBatch);
  state.counters["ns"] = ours / n * 1e9;
  state.counters["binary_ns"] = base / n * 1e9;
  state.counters["ratio"] = ours / base;
  state.SetLabel(std::string(hit ? "hit" : "miss") + (latency ? ", latency" : ", throughput"));
}
// Arguments: {1 hit / 0 miss, 1 latency / 0 throughput}.
BENCHMARK(BM_Lookup)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({0, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// By text, as the server shows a peer's address: reading it dominates.
void BM_LookupText(benchmark::State& state) {
  const Fixture& f = fixture();
  const bool hit = state.range(0) == 1;
  const auto& texts = hit ? f.hitTexts : f.missTexts;
  struct ByText {
    const AddressSet& set;
    bool Contains(const std::string& s) const { return set.Contains(std::string_view(s)); }
  } byText{f.set};
  std::size_t start = 0, found = 0;
  double total = 0;
  for (auto _ : state) {
    const double s = batchSeconds(byText, texts, false, start, found);
    total += s;
    state.SetIterationTime(s);
  }
  if ((found != 0) != hit) state.SkipWithError("hits missed or misses hit");
  state.counters["ns"] = total / static_cast<double>(state.iterations() * kBatch) * 1e9;
  state.SetLabel(hit ? "hit" : "miss");
}
BENCHMARK(BM_LookupText)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Building from prefixes in memory; the index's bytes per prefix.
void BM_BuildInMemory(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    AddressSet::Builder builder;
    for (const Prefix& p : f.prefixes) builder.Add(p);
    const AddressSet set = builder.Build();
    bytes = set.IndexBytes();
  }
  const double n = static_cast<double>(f.prefixes.size());
  state.counters["bytes_per_prefix"] = static_cast<double>(bytes) / n;
  state.counters["binary_bytes_per_prefix"] = static_cast<double>(f.baseline.Bytes()) / n;
}
BENCHMARK(BM_BuildInMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

// The million prefixes as a set file, read with ReadSetFile, against reading
// the same file's bytes alone.
void BM_BuildFromFile(benchmark::State& state) {
  const Fixture& f = fixture();
  std::string dir = (std::filesystem::temp_directory_path() / "qel-sets-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string path = dir + "/blocklist.txt";
  {
    std::ofstream out(path);
    out << "# generated block list\n";
    for (const Prefix& p : f.prefixes) {
      out << text({p.ipv6, p.first});
      if (p.length != (p.ipv6 ? 128 : 32)) out << '/' << p.length;
      out << '\n';
    }
  }
  const auto fileBytes = std::filesystem::file_size(path);
  double build = 0, read = 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    const double start = cpuSeconds();
    const auto r = qel::sets::ReadSetFile(path);
    const double built = cpuSeconds();
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    entries = r.value().set.Size();
    std::string bytes;
    bytes.resize(fileBytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (std::size_t got = 0; got < fileBytes;) {
      const ssize_t n = ::read(fd, bytes.data() + got, fileBytes - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(bytes.data());
    const double seconds = built - start;
    build += seconds;
    read += cpuSeconds() - built;
    state.SetIterationTime(seconds);
  }
  std::filesystem::remove_all(dir);
  if (entries != f.prefixes.size()) state.SkipWithError("the file did not read whole");
  const double n = static_cast<double>(state.iterations());
  state.counters["seconds"] = build / n;
  state.counters["read_only_seconds"] = read / n;
  state.counters["file_mb"] = static_cast<double>(fileBytes) / 1e6;
}
BENCHMARK(BM_BuildFromFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
