// SPDX-License-Identifier: MIT
// Where the encoder's time goes, per input file: the work the forest does
// (nodes compared per byte, walk depths, deletions by case, splays, the
// insertions that take a twin's place without a walk, neighbours that lead
// with different bytes and so can walk side by side), the encoder's time
// from memory and from it the cycles per node, and how the work falls on the
// trees: the share of the heaviest one and the speed-up that T threads owning
// sets of trees could reach at best, and with the threaded encoder's split.
//
//   kolpack_forest_stats [--ghz=F] [--rounds=N] FILE...
//
// Prints one markdown table row per file and table. The clock (default 2.6
// GHz) only converts nanoseconds to cycles.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "encoder.hpp"
#include "memory_io.hpp"
#include "threaded_encoder.hpp"

namespace kolpack::bench {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Stats {
  std::uint64_t Bytes = 0, Nodes = 0, Insertions = 0, Deep = 0, Splays = 0, Twins = 0, Pairs = 0;
  // Deletions: of a position in no tree, of a node with at most one child,
  // with two children whose left child takes the place, with two children
  // and the rightmost node further down (RightSteps: the steps to it).
  std::uint64_t DeleteNone = 0, DeleteOne = 0, DeleteLeft = 0, DeleteDeep = 0, RightSteps = 0;
  std::uint64_t DepthHistogram[8] = {};  // 1-3, 4-7, 8-15, 16-23, 24-29, 30-39, 40-63, 64+
  std::uint64_t TreeNodes[256] = {};
};

unsigned DepthClass(unsigned d) {
  return d < 4 ? 0 : d < 8 ? 1 : d < 16 ? 2 : d < 24 ? 3 : d < 30 ? 4 : d < 40 ? 5 : d < 64 ? 6 : 7;
}

void CountDelete(const MatchFinder& f, std::uint16_t p, Stats& s) {
  constexpr std::uint16_t Nil = MatchFinder::Nil;
  if (f.Parent[p] == Nil) {
    ++s.DeleteNone;
  } else if (f.LeftChild[p] == Nil || f.RightChild[p] == Nil) {
    ++s.DeleteOne;
  } else if (f.RightChild[f.LeftChild[p]] == Nil) {
    ++s.DeleteLeft;
  } else {
    ++s.DeleteDeep;
    for (unsigned q = f.LeftChild[p]; f.RightChild[q] != Nil; q = f.RightChild[q]) ++s.RightSteps;
  }
}

// The encoder's steps one at a time, with the same forest, counting.
Stats Count(const Bytes& input) {
  Stats s;
  auto state = std::make_unique<EncoderState>();
  MatchFinder& f = state->Forest;
  std::memset(f.Window, FillByte, WindowBytes);
  f.TreeInit();
  s.Bytes = input.size();
  if (input.empty()) return s;
  const std::size_t head = std::min<std::size_t>(input.size(), MaxMatch);
  std::memcpy(f.Window + StartPos, input.data(), head);
  for (unsigned i = 1; i <= MaxMatch; ++i) f.TreeInsert(static_cast<std::uint16_t>(StartPos - i));
  auto insert = [&](std::uint16_t r, bool twin) {
    const std::uint64_t before = f.stats.nodes_visited, splays = f.stats.splays;
    if (twin && f.TreeInsertAfter(r)) {
      ++s.Twins;
    } else {
      f.TreeInsert(r);
      ++s.DepthHistogram[DepthClass(f.WalkDepth)];
      s.Deep += f.WalkDepth >= SplayDepth;
    }
    s.Splays += f.stats.splays - splays;
    s.TreeNodes[f.Window[r]] += f.stats.nodes_visited - before + 1;  // + 1: the insertion itself
    ++s.Insertions;
  };
  insert(static_cast<std::uint16_t>(StartPos), false);
  unsigned fill = 0, code = StartPos;
  for (std::size_t j = 1; j < input.size(); ++j) {
    CountDelete(f, static_cast<std::uint16_t>(fill), s);
    f.TreeDelete(static_cast<std::uint16_t>(fill));
    if (j + MaxMatch - 1 < input.size()) Store(f.Window, fill, input[j + MaxMatch - 1]);
    fill = (fill + 1) & RingMask;
    code = (code + 1) & RingMask;
    s.Pairs += input[j] != input[j - 1];
    insert(static_cast<std::uint16_t>(code), true);
  }
  s.Nodes = f.stats.nodes_visited;
  return s;
}

double EncodeSeconds(const Bytes& input, int rounds) {
  auto state = std::make_unique<EncoderState>();
  Bytes out;
  out.reserve(input.size() + input.size() / 8 + 1);
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    out.clear();
    MemorySource in{input.data(), input.size()};
    VectorSink sink{out};
    const auto start = std::chrono::steady_clock::now();
    EncodeFastest(*state, in, sink);
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// The best that T threads owning whole trees can do: the trees' costs
// spread by heaviest first onto the least loaded thread; the speed-up is
// the total over the largest load.
double IdealSpeedUp(const Stats& s, unsigned threads) {
  std::vector<std::uint64_t> cost(s.TreeNodes, s.TreeNodes + 256);
  std::sort(cost.rbegin(), cost.rend());
  std::vector<std::uint64_t> load(threads, 0);
  std::uint64_t total = 0;
  for (std::uint64_t c : cost) {
    *std::min_element(load.begin(), load.end()) += c;
    total += c;
  }
  return static_cast<double>(total) /
         static_cast<double>(*std::max_element(load.begin(), load.end()));
}

// The same with the threaded encoder's own split: the trees assigned from
// the first block's bytes, as it does.
double AssignedSpeedUp(const Stats& s, const Bytes& input, unsigned threads) {
  const std::size_t sample =
      std::min<std::size_t>(input.size(), ThreadedEncoder::DefaultBlock + MaxMatch - 1);
  const std::vector<std::uint8_t> owner = AssignTrees(input.data(), sample, threads);
  std::vector<std::uint64_t> load(threads, 0);
  std::uint64_t total = 0;
  for (unsigned c = 0; c < 256; ++c) {
    load[owner[c]] += s.TreeNodes[c];
    total += s.TreeNodes[c];
  }
  return static_cast<double>(total) /
         static_cast<double>(*std::max_element(load.begin(), load.end()));
}

}  // namespace
}  // namespace kolpack::bench

int main(int argc, char** argv) {
  using namespace kolpack::bench;
  double ghz = 2.6;
  int rounds = 5;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--ghz=", 6) == 0)
      ghz = std::atof(argv[i] + 6);
    else if (std::strncmp(argv[i], "--rounds=", 9) == 0)
      rounds = std::atoi(argv[i] + 9);
    else
      files.push_back(argv[i]);
  }
  std::printf(
      "| file | MB | nodes/byte | ns/byte | cycles/node | walks 1-3 / 4-7 / 8-15 / 16-29 / 30+ %% "
      "| "
      "twins %% | neighbours differ %% | splays per 1000 | deletions none / one child / left / "
      "deep %% | "
      "steps right per deep deletion | heaviest tree %% | ideal speed-up 2 / 4 / 8 | "
      "with the encoder's split 2 / 4 / 8 |\n"
      "|---|---:|---:|---:|---:|---|---:|---:|---:|---|---:|---:|---|---|\n");
  for (const std::string& name : files) {
    std::ifstream file(name, std::ios::binary);
    const Bytes input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const Stats s = Count(input);
    const double seconds = EncodeSeconds(input, rounds);
    const double n = static_cast<double>(s.Bytes), ins = static_cast<double>(s.Insertions);
    const double walks = ins - static_cast<double>(s.Twins);
    auto pct = [](std::uint64_t a, double b) {
      return b > 0 ? 100.0 * static_cast<double>(a) / b : 0.0;
    };
    const std::uint64_t* h = s.DepthHistogram;
    const double deletions =
        static_cast<double>(s.DeleteNone + s.DeleteOne + s.DeleteLeft + s.DeleteDeep);
    std::uint64_t heaviest = 0, total = 0;
    for (std::uint64_t c : s.TreeNodes) {
      heaviest = std::max(heaviest, c);
      total += c;
    }
    const std::string base = name.substr(name.find_last_of('/') + 1);
    std::printf(
        "| %s | %.1f | %.2f | %.1f | %.1f | %.0f / %.0f / %.0f / %.0f / %.1f | %.1f | %.0f | %.2f "
        "| "
        "%.0f / %.0f / %.0f / %.0f | %.2f | %.0f | %.2f / %.2f / %.2f | %.2f / %.2f / %.2f |\n",
        base.c_str(), n / 1e6, static_cast<double>(s.Nodes) / n, seconds * 1e9 / n,
        seconds * 1e9 * ghz / static_cast<double>(s.Nodes), pct(h[0], walks), pct(h[1], walks),
        pct(h[2], walks), pct(h[3] + h[4], walks), pct(h[5] + h[6] + h[7], walks),
        pct(s.Twins, ins), pct(s.Pairs, n), 1000.0 * static_cast<double>(s.Splays) / n,
        pct(s.DeleteNone, deletions), pct(s.DeleteOne, deletions), pct(s.DeleteLeft, deletions),
        pct(s.DeleteDeep, deletions),
        s.DeleteDeep ? static_cast<double>(s.RightSteps) / static_cast<double>(s.DeleteDeep) : 0.0,
        100.0 * static_cast<double>(heaviest) / static_cast<double>(total), IdealSpeedUp(s, 2),
        IdealSpeedUp(s, 4), IdealSpeedUp(s, 8), AssignedSpeedUp(s, input, 2),
        AssignedSpeedUp(s, input, 4), AssignedSpeedUp(s, input, 8));
    std::fflush(stdout);
  }
}
