// SPDX-License-Identifier: MIT
// Whether segments of one input could be coded side by side: a forest that
// starts empty W steps before a position, over the same bytes, may reach
// that position with the very trees of the forest that ran from the
// stream's start. Two measures, with the encoder's own steps:
//
//   kolpack_segments forget FILE W [EVERY]
//       at positions S every max(500000, 2W) steps, a forest started empty
//       at S - W against the whole stream's at S: the share of non-empty
//       trees whose every link is equal, and the share of nodes they hold.
//       With EVERY, at every EVERY-th position instead, a line for each:
//       the trees that differ and the nodes they hold.
//   kolpack_segments split FILE W T [L]
//       segments of L positions (default: one per thread) on T threads,
//       each warmed up from an empty forest W steps before its start and
//       used only when its forest there equals the one the segment before
//       ended with; the trees that differ are done again, each alone, from
//       that one. Prints the time against one thread, the segments that
//       failed the check (the trees done again, with their nodes), and
//       whether every position's match equals the single thread's (any
//       match of 2 bytes or fewer counting as a literal).
//
// The steps are those the encoder makes up to the input's last 18
// positions; the stream's end, where the look-ahead drains, is left out.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "encoder.hpp"

namespace kolpack::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The walks' bit scan by LZCNT where the processor has it, as the encoder's.
#if KOLPACK_X86_64
const bool Lzcnt = HasLzcnt();
#else
constexpr bool Lzcnt = false;
#endif
using Record = std::uint32_t;  // length << 16 | position

Record Pack(MatchFinder::Match m) { return static_cast<Record>(m.Len) << 16 | m.Pos; }

// A forest over the ring, with position p (a stream position) inserted last.
struct Forest {
  MatchFinder f;
  unsigned fill = 0, code = 0;
  std::size_t p = 0;
};

// The ring as it is when position p has just been inserted: the bytes up to
// p + 17 stored (spaces before the stream), the trees empty, or, for p = 0,
// as the encoder starts them.
void Start(Forest& r, const std::vector<std::uint8_t>& in, std::size_t p) {
  std::memset(r.f.Window, FillByte, sizeof r.f.Window);
  r.f.TreeInit();
  for (long long q = static_cast<long long>(p) + MaxMatch - WindowSize;
       q < static_cast<long long>(p) + MaxMatch; ++q)
    if (q >= 0) Store(r.f.Window, (StartPos + q) & RingMask, in[q]);
  r.code = (StartPos + p) & RingMask;
  r.fill = (StartPos + p + MaxMatch) & RingMask;
  r.p = p;
  if (p == 0) {
    for (unsigned i = 1; i <= MaxMatch; ++i)
      r.f.TreeInsert(static_cast<std::uint16_t>(StartPos - i));
    r.f.TreeInsert(static_cast<std::uint16_t>(StartPos));
  }
}

// One step's removal and store, the ring moved on to the next position
// (r.code), which is not inserted yet.
void Advance(Forest& r, const std::vector<std::uint8_t>& in) {
  r.f.TreeDelete(static_cast<std::uint16_t>(r.fill));
  Store(r.f.Window, r.fill, in[r.p + MaxMatch]);
  r.fill = (r.fill + 1) & RingMask;
  r.code = (r.code + 1) & RingMask;
}

// The encoder's steps until position `to` has been inserted, two at a time
// as its fast path takes them; each inserted position's match into records.
void Steps(Forest& r, const std::vector<std::uint8_t>& in, std::size_t to, Record* records) {
  for (; r.p + 2 <= to; r.p += 2) {
    MatchFinder::Match first;
    if (Lzcnt)
      SlidePair<true>(r.f, r.fill, r.code, in.data() + r.p + MaxMatch, first);
    else
      SlidePair<false>(r.f, r.fill, r.code, in.data() + r.p + MaxMatch, first);
    r.fill = (r.fill + 2) & RingMask;
    r.code = (r.code + 2) & RingMask;
    if (records) {
      records[r.p + 1] = Pack(first);
      records[r.p + 2] = Pack(r.f.LastMatch());
    }
  }
  for (; r.p < to; ++r.p) {
    Advance(r, in);
    r.f.TreeInsert(static_cast<std::uint16_t>(r.code));
    if (records) records[r.p + 1] = Pack(r.f.LastMatch());
  }
}

constexpr unsigned Nil = MatchFinder::Nil;

// Whether b holds at y the same subtree as a at x, node for node.
bool SameTree(const MatchFinder& a, const MatchFinder& b, unsigned x, unsigned y) {
  if (x != y) return false;
  if (x == Nil) return true;
  return SameTree(a, b, a.LeftChild[x], b.LeftChild[y]) &&
         SameTree(a, b, a.RightChild[x], b.RightChild[y]);
}

unsigned Count(const MatchFinder& a, unsigned x) {
  return x == Nil ? 0 : 1 + Count(a, a.LeftChild[x]) + Count(a, a.RightChild[x]);
}

// The trees of `truth` that `warm` does not hold alike, root link and every
// link below it; none when the two forests are the same.
std::vector<unsigned> Differing(const MatchFinder& truth, const MatchFinder& warm) {
  std::vector<unsigned> trees;
  for (unsigned c = 0; c < 256; ++c)
    if (!SameTree(truth, warm, truth.RightChild[Nil + 1 + c], warm.RightChild[Nil + 1 + c]))
      trees.push_back(c);
  return trees;
}

// Tree c alone through the steps up to position `to`: every removal and
// store, and the insertions of the positions that lead with c, whose
// matches go into records. The other trees are left as they were and
// become meaningless.
void Replay(Forest& r, const std::vector<std::uint8_t>& in, std::size_t to, unsigned c,
            Record* records) {
  for (; r.p < to; ++r.p) {
    Advance(r, in);
    if (r.f.Window[r.code] != c) continue;
    r.f.TreeInsert(static_cast<std::uint16_t>(r.code));
    records[r.p + 1] = Pack(r.f.LastMatch());
  }
}

// Takes tree c out of f: its nodes leave, its root link empties.
void Clear(MatchFinder& f, unsigned c) {
  std::vector<unsigned> stack{f.RightChild[Nil + 1 + c]};
  while (!stack.empty()) {
    const unsigned n = stack.back();
    stack.pop_back();
    if (n == Nil) continue;
    stack.push_back(f.LeftChild[n]);
    stack.push_back(f.RightChild[n]);
    f.Parent[n] = Nil;
  }
  f.RightChild[Nil + 1 + c] = Nil;
}

int Forget(const char* name, const std::vector<std::uint8_t>& in, std::size_t w, std::size_t each) {
  const std::size_t last = in.size() - MaxMatch;
  const std::size_t every = each ? each : std::max<std::size_t>(500000, 2 * w);
  auto whole = std::make_unique<Forest>();
  auto fresh = std::make_unique<Forest>();
  Start(*whole, in, 0);
  double trees = 0, nodes = 0;
  unsigned checks = 0;
  for (std::size_t s = std::max(every, w); s <= last; s += every) {
    Start(*fresh, in, s - w);
    Steps(*whole, in, s, nullptr);
    Steps(*fresh, in, s, nullptr);
    const std::vector<unsigned> differ = Differing(whole->f, fresh->f);
    unsigned live = 0, equal = 0, all = 0, held = 0;
    for (unsigned c = 0; c < 256; ++c) {
      const unsigned root = whole->f.RightChild[Nil + 1 + c];
      if (root == Nil) continue;
      const unsigned n = Count(whole->f, root);
      ++live;
      all += n;
      if (std::find(differ.begin(), differ.end(), c) == differ.end()) {
        ++equal;
        held += n;
      }
    }
    if (each) {
      std::printf("%zu:", s);
      for (const unsigned c : differ)
        std::printf(" %u (%u nodes)", c, Count(whole->f, whole->f.RightChild[Nil + 1 + c]));
      std::printf("%s\n", differ.empty() ? " equal" : "");
    }
    trees += static_cast<double>(equal) / live;
    nodes += static_cast<double>(held) / all;
    ++checks;
  }
  if (checks == 0) {
    std::fprintf(stderr, "%s: too short for W = %zu\n", name, w);
    return 1;
  }
  std::printf("%s W=%zu: trees equal %.1f%%, nodes in equal trees %.1f%% (%u positions)\n", name, w,
              100 * trees / checks, 100 * nodes / checks, checks);
  return 0;
}

int Split(const char* name, const std::vector<std::uint8_t>& in, std::size_t w, unsigned threads,
          std::size_t size) {
  const std::size_t last = in.size() - MaxMatch;
  if (size == 0) size = (last + threads - 1) / threads;
  const std::size_t segments = (last + size - 1) / size;
  std::vector<Record> alone(last + 1), split(last + 1);
  auto t0 = Clock::now();
  {
    auto r = std::make_unique<Forest>();
    Start(*r, in, 0);
    Steps(*r, in, last, alone.data());
  }
  const double one = std::chrono::duration<double>(Clock::now() - t0).count();

  t0 = Clock::now();
  std::vector<std::unique_ptr<Forest>> ended(segments), began(segments);
  std::vector<std::atomic<bool>> done(segments);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (std::size_t k; (k = next++) < segments;) {
        const std::size_t from = k * size, to = std::min(last, from + size);
        auto r = std::make_unique<Forest>();
        Start(*r, in, from > w ? from - w : 0);
        Steps(*r, in, from, nullptr);
        began[k] = std::make_unique<Forest>(*r);
        Steps(*r, in, to, split.data());
        ended[k] = std::move(r);
        done[k].store(true, std::memory_order_release);
      }
    });
  // In order: each segment's start against the end of the one before.
  // A segment that fails it has the trees that differ done again alone,
  // each from the one before's end, into its records and its end.
  unsigned failed = 0, trees = 0, nodes = 0;
  auto redo = std::make_unique<Forest>();
  for (std::size_t k = 0; k < segments; ++k) {
    while (!done[k].load(std::memory_order_acquire)) std::this_thread::yield();
    const std::vector<unsigned> differ =
        k > 0 ? Differing(ended[k - 1]->f, began[k]->f) : std::vector<unsigned>{};
    failed += !differ.empty();
    for (unsigned c : differ) {
      ++trees;
      nodes += Count(ended[k - 1]->f, ended[k - 1]->f.RightChild[Nil + 1 + c]);
      *redo = *ended[k - 1];
      Replay(*redo, in, std::min(last, k * size + size), c, split.data());
      Clear(ended[k]->f, c);
      ended[k]->f.TakeTree(redo->f, static_cast<std::uint8_t>(c));
    }
    if (k > 0) ended[k - 1].reset();
    began[k].reset();
  }
  for (auto& t : workers) t.join();
  const double many = std::chrono::duration<double>(Clock::now() - t0).count();
  // A match of 2 bytes or fewer codes a literal, whatever its position (an
  // empty tree leaves the position of the insertion before it).
  auto item = [](Record r) { return (r >> 16) > MatchThreshold ? r : 0; };
  const bool same = std::equal(alone.begin() + 1, alone.end(), split.begin() + 1,
                               [&](Record a, Record b) { return item(a) == item(b); });
  std::printf(
      "%s W=%zu T=%u L=%zu: one thread %.3f s, segments %.3f s, %.2fx, %u of %zu failed "
      "the check (%u trees done again, holding %u nodes), matches %s\n",
      name, w, threads, size, one, many, one / many, failed, segments, trees, nodes,
      same ? "equal" : "DIFFERENT");
  return same ? 0 : 1;
}

}  // namespace
}  // namespace kolpack::bench

int main(int argc, char** argv) {
  using namespace kolpack::bench;
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((mode != "forget" || argc < 4 || argc > 5) && (mode != "split" || argc < 5 || argc > 6)) {
    std::fprintf(stderr, "usage: %s forget FILE W [EVERY] | split FILE W T [L]\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  std::vector<std::uint8_t> in;
  if (file) in.assign(std::istreambuf_iterator<char>(file), {});
  const std::size_t w = std::strtoull(argv[3], nullptr, 10);
  if (in.size() < 2 * kolpack::WindowSize || w < kolpack::WindowSize) {
    std::fprintf(stderr, "%s: need a readable file of 8 KiB or more and W of 4096 or more\n",
                 argv[2]);
    return 2;
  }
  if (mode == "forget")
    return Forget(argv[2], in, w, argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0);
  const auto threads = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
  const std::size_t size = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 0;
  return Split(argv[2], in, w, std::max(threads, 1u), size);
}
