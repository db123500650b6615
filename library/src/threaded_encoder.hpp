// SPDX-License-Identifier: MIT
// EncodeStream's bytes from several threads: the trees on worker threads,
// the choice of items on the caller's.
//
// The forest's history does not depend on the items chosen: every position
// enters its tree when the coding position reaches it and leaves when the
// fill position comes back to it (or when an identical string takes its
// place), and a splay stays inside its tree. Each of the 256 trees therefore
// meets only the positions that lead with its byte, in input order, and its
// shapes, and so the match that each insertion reports, depend on nothing
// else. Each worker owns a set of leading bytes and replays the whole input
// through a forest of its own (every byte stored), but inserts and removes
// only its own positions, recording the match that each insertion reports. The caller's thread
// reads the input into blocks and walks the records in order, choosing items exactly as
// EncodeStream does: clamp to the look-ahead, threshold, slide.
//
// Blocks go round a ring of Slots: while the caller codes block k, the
// workers run the trees over the blocks after it and the blocks after those
// are read. Memory stays within the ring whatever the input's size.
//
// Which trees are heavy changes along an input, so the first split, made
// from the first block's bytes, is made again now and then: when the
// workers' times drift apart, all of them stop at a block edge, and a few
// trees go from the busiest worker to the idlest, nodes, links and all.
// The split changes who walks a tree, never what the walk finds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "coder.hpp"
#include "cpu.hpp"
#include "encoder.hpp"
#include "format.hpp"
#include "match_finder.hpp"
#include "status.hpp"

namespace kolpack {

// The workers' first share of the walks: which leading bytes each owns.
// Each tree is weighed by its count of positions in the sample, and the
// heaviest goes to the thread with the least weight so far. (Weighing by
// the depth the walks reach as well, the logarithm of the nodes a tree
// holds, split the trees worse on most files of the benchmark set.)
inline std::vector<std::uint8_t> AssignTrees(const std::uint8_t* sample, std::size_t size,
                                             unsigned threads) {
  std::size_t count[256] = {};
  for (std::size_t i = 0; i < size; ++i) ++count[sample[i]];
  unsigned order[256];
  for (unsigned c = 0; c < 256; ++c) order[c] = c;
  std::stable_sort(order, order + 256, [&](unsigned a, unsigned b) { return count[a] > count[b]; });
  std::vector<std::size_t> load(threads, 0);
  std::vector<std::uint8_t> owner(256);
  for (unsigned c : order) {
    const auto least =
        static_cast<unsigned>(std::min_element(load.begin(), load.end()) - load.begin());
    owner[c] = static_cast<std::uint8_t>(least);
    load[least] += count[c] + 1;  // + 1: empty trees spread out too
  }
  return owner;
}

class ThreadedEncoder {
 public:
  // A position in the stream, 64 bits wide on every build: inputs may be
  // larger than the address space.
  using StreamPos = std::uint64_t;

  // Positions per block, by default; a slot holds a block's bytes, the 17
  // after them (the last steps of the block store them), and a record per
  // position.
  static constexpr std::size_t DefaultBlock = std::size_t{1} << 18;
  static constexpr std::size_t Slots = 4;
  static constexpr unsigned MaxThreads = 256;

  // threads: the number of workers (at least 1; more than 256 are 256).
  // block: positions per block (tests make it small to meet many edges).
  explicit ThreadedEncoder(unsigned threads, std::size_t block = DefaultBlock)
      : threads_(std::clamp(threads, 1u, MaxThreads)),
        block_(std::max<std::size_t>(block, 1)),
        stride_((block_ * 3 + Tail + 63) & ~std::size_t{63}),
        memory_(new std::uint8_t[Slots * stride_]) {
    for (std::size_t k = 0; k < Slots; ++k) {
      std::uint8_t* at = memory_.get() + k * stride_;
      slots_[k].Records = reinterpret_cast<std::uint16_t*>(at);
      slots_[k].Bytes = at + 2 * block_;
    }
  }

  ~ThreadedEncoder() { Stop(); }

  // EncodeStream's bytes of the whole input of `in` into `out`. A source
  // that may be asked to wait for more input is not for this encoder.
  template <class Source, class Sink>
  Status Encode(Source& in, Sink& out) {
    static_assert(!PushSource<Source>, "the threaded encoder reads its input to the end");
    return WithConcepts(in, out, [&](auto& i, auto& o) { return Pull(i, o); });
  }

  // The same bytes with the input pushed in: Begin, Feed the input in
  // pieces of any size, End. Output lags the input by up to the four
  // blocks in flight; End hands on the rest. After a failure, Feed and End
  // answer it again.
  void Begin() {
    Stop();
    read_ = 0;
    last_ = SIZE_MAX;
    rebalanced_ = split_at_ = 0;
    moved_ = 0;
    stop_ = false;
    produced_ = fill_ = coded_ = 0;
    blocks_ = size_ = 0;
    ended_ = false;
    coder_ = Coder{};
    failed_ = {};
  }

  template <OutputSink Sink>
  Status Feed(const std::uint8_t* data, std::size_t n, Sink& out) {
    while (n > 0 && !failed_) {
      if (produced_ == coded_ + Slots && (failed_ = CodeNext(out))) break;
      Slot& s = StartSlot();
      const std::size_t k = std::min(n, block_ + Tail - fill_);
      std::memcpy(s.Bytes + fill_, data, k);
      fill_ += k;
      data += k;
      n -= k;
      if (fill_ == block_ + Tail) {
        s.Len = fill_;
        fill_ = 0;
        Publish(++produced_);
      }
    }
    // What the workers have finished goes out now, without waiting.
    while (!failed_ && coded_ < produced_ && Finished(coded_)) failed_ = CodeNext(out);
    return failed_ ? Close() : failed_;
  }

  template <OutputSink Sink>
  Status End(Sink& out) {
    if (failed_ || ended_) return failed_;
    if (produced_ == coded_ + Slots && (failed_ = CodeNext(out))) return Close();
    Slot& s = StartSlot();
    s.Len = fill_;
    size_ = StreamPos{produced_} * block_ + fill_;
    blocks_ = static_cast<std::size_t>((size_ + block_ - 1) / block_);
    ended_ = true;
    if (size_ == 0) return {};  // no input: no output at all
    Publish(++produced_);
    // A last slot longer than a block leaves positions for one block more,
    // which holds only the slot's tail.
    while (!failed_ && produced_ < blocks_) {
      if (produced_ == coded_ + Slots && (failed_ = CodeNext(out))) break;
      Slot& t = slots_[produced_ % Slots];
      const Slot& prev = slots_[(produced_ - 1) % Slots];
      t.Len = prev.Len - block_;
      std::memcpy(t.Bytes, prev.Bytes + block_, t.Len);
      Publish(++produced_);
    }
    while (!failed_ && coded_ < blocks_) failed_ = CodeNext(out);
    if (!failed_) failed_ = Append(out, coder_.GroupBuf, coder_.GroupPtr);
    return Close();
  }

  // Depth from which insertions are splayed, and the number of worker
  // threads that can start (the others as if the system refused them); only
  // tests change them.
  std::uint16_t SplayAt = SplayDepth;
  unsigned StartableThreads = MaxThreads;
  // Whether the trees are split afresh as often as they can be, whenever
  // the workers' loads differ at all, and by the work counted rather than
  // the time taken, so that the same trees move on every run; only tests
  // set it.
  bool SplitEveryBlock = false;

  // Trees that went from one worker to another in the last stream.
  std::uint64_t TreesMoved() const { return moved_; }

  // Nodes that the walks of each worker compared in the last stream.
  std::vector<std::uint64_t> NodesVisited() const {
    std::vector<std::uint64_t> nodes;
    for (const auto& w : workers_) nodes.push_back(w->Forest.stats.nodes_visited);
    return nodes;
  }

 private:
  template <InputSource Source, OutputSink Sink>
  Status Pull(Source& in, Sink& out) {
    out.Reset();
    in.Reset();
    Begin();
    for (;;) {
      const std::size_t have = in.Available();
      if (have == 0) {
        if (!in.Refill()) break;
        continue;
      }
      const Status result = Feed(in.Peek(), have, out);
      in.Skip(have);
      if (result) return result;
    }
    return End(out);
  }

  // The slot being filled; a new one starts with the last Tail bytes of
  // the one before.
  struct Slot;
  Slot& StartSlot() {
    Slot& s = slots_[produced_ % Slots];
    if (fill_ == 0 && produced_ > 0) {
      std::memcpy(s.Bytes, slots_[(produced_ - 1) % Slots].Bytes + block_, Tail);
      fill_ = Tail;
    }
    return s;
  }

  // Whether every worker has finished block k.
  bool Finished(std::size_t k) {
    std::lock_guard lock(mutex_);
    for (auto& w : workers_)
      if (w->Done <= k) return false;
    return true;
  }

  // Codes the oldest block in flight once the workers have finished it.
  template <OutputSink Sink>
  Status CodeNext(Sink& out) {
    for (auto& w : workers_)
      if (!w->Thread.joinable()) RunBlock(*w, coded_);
    {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] {
        for (auto& w : workers_)
          if (w->Done <= coded_) return false;
        return true;
      });
    }
    const std::size_t k = coded_++;
    return coder_.Code(slots_[k % Slots], StreamPos{k} * block_, block_, size_, ended_, out);
  }

  // Starts the workers at the first block, its bytes deciding who owns
  // which trees.
  void StartWorkers() {
    const std::vector<std::uint8_t> owner = AssignTrees(slots_[0].Bytes, slots_[0].Len, threads_);
    std::copy(owner.begin(), owner.end(), owner_);
    workers_.clear();
    for (unsigned t = 0; t < threads_; ++t) {
      workers_.push_back(std::make_unique<Worker>());
      workers_[t]->Forest.tuning.splay_at = SplayAt;
      for (unsigned c = 0; c < 256; ++c) workers_[t]->Mine[c] = owner[c] == t;
    }
    // A worker whose thread cannot start runs on the caller's thread, each
    // block just before it is coded: the same bytes, later.
    unsigned started = 0;
    for (auto& w : workers_) {
      if (started++ >= StartableThreads) continue;
      try {
        w->Thread = std::thread([this, &w = *w] { Run(w); });
      } catch (const std::system_error&) {
      } catch (const std::bad_alloc&) {  // no memory for the thread's state
      }
    }
    started_ = true;
  }

  // Ends the workers, and answers the stream's result.
  Status Close() {
    Stop();
    return failed_;
  }

  // Ends the workers of a stream that is done, failed or left unfinished.
  void Stop() {
    if (!started_) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    read_changed_.notify_all();
    for (auto& w : workers_)
      if (w->Thread.joinable()) w->Thread.join();
    started_ = false;
  }

  static constexpr std::size_t Tail = MaxMatch - 1;

  struct Slot {
    // Stream bytes from the block's first position on: Len of them, at most
    // the block's size + Tail.
    std::uint8_t* Bytes;
    std::size_t Len = 0;
    // Per position, the match its insertion reported: (length - 3) << 12 |
    // ring position, or the position's own ring position for a length
    // below 3 (a match never lies at the position itself).
    std::uint16_t* Records;
  };

  // Own positions that are in the forest hold at most the 4096 of the ring
  // and the 18 before the first.
  static constexpr std::size_t QueueMask = 8191;

  // The workers' forests number their nodes in a ring twice the format's:
  // the same trees with other labels, a match's format position being its
  // position modulo 4096. A byte then overwrites only a string that left
  // 4096 positions ago, so a worker may store many steps' bytes at once.
  using WideFinder = BasicMatchFinder<2 * WindowSize>;
  static constexpr unsigned WideSize = WideFinder::RingSize;

  struct Worker {
    WideFinder Forest;
    bool Mine[256];
    // The stream position after the last insertion, and the bytes stored.
    StreamPos Last = 0, Stored = 0;
    // Own positions in the order they leave, as their ring positions.
    std::uint16_t Queue[QueueMask + 1];
    std::size_t Head = 0, Tail = 0;
    // The latest own insertion that found its whole string: its stream
    // position + 1 (0: none yet) and the match's ring position.
    struct {
      StreamPos At;
      std::uint16_t Pos;
    } Whole{0, 0};
    // The work of each own tree in the block at hand: nodes compared and a
    // few more for each insertion. Under the mutex, the same since the last
    // split, and the seconds spent on blocks since then.
    std::uint64_t Work[256] = {};
    std::uint64_t Counted[256] = {};
    double Busy = 0;
    std::size_t Done = 0;  // blocks finished, under the mutex
    std::thread Thread;
  };

  // Where stream position j lies in the ring: the first byte goes to StartPos.
  static unsigned Ring(StreamPos j) { return static_cast<unsigned>((StartPos + j) & RingMask); }
  // And in a worker's ring.
  static unsigned WideRing(StreamPos j) {
    return static_cast<unsigned>((StartPos + j) & WideFinder::Mask);
  }

  // Tells the workers that blocks up to produced - 1 are read.
  void Publish(std::size_t produced) {
    if (!started_) StartWorkers();
    {
      std::lock_guard lock(mutex_);
      read_ = produced;
      if (ended_) last_ = blocks_;
      TrySplit();
    }
    read_changed_.notify_all();
  }

  void Run(Worker& w) {
#if KOLPACK_X86_64
    if (HasLzcnt()) return RunLzcnt(w);
#endif
    RunTrees<false>(w);
  }

#if KOLPACK_X86_64
  [[gnu::target("lzcnt"), gnu::flatten]] void RunLzcnt(Worker& w) { RunTrees<true>(w); }
#endif

  // Block k of a worker without a thread of its own.
  void RunBlock(Worker& w, std::size_t k) {
#if KOLPACK_X86_64
    if (HasLzcnt()) return TreesLzcnt(w, k);
#endif
    const auto start = Clock::now();
    Trees<false>(w, slots_[k % Slots], k);
    BlockDone(w, k, start);
  }

#if KOLPACK_X86_64
  [[gnu::target("lzcnt"), gnu::flatten]] void TreesLzcnt(Worker& w, std::size_t k) {
    const auto start = Clock::now();
    Trees<true>(w, slots_[k % Slots], k);
    BlockDone(w, k, start);
  }
#endif

  using Clock = std::chrono::steady_clock;

  // w has finished block k, begun at start: tells the caller, and the
  // workers waiting at an edge once the trees are split afresh.
  void BlockDone(Worker& w, std::size_t k, Clock::time_point start) {
    const double busy = std::chrono::duration<double>(Clock::now() - start).count();
    bool split;
    {
      std::lock_guard lock(mutex_);
      w.Busy += busy;
      for (unsigned c = 0; c < 256; ++c) w.Counted[c] += std::exchange(w.Work[c], 0);
      split = MarkDone(w, k);
    }
    done_.notify_one();
    if (split) read_changed_.notify_all();
  }

  // Under the mutex: w has finished block k. When it was the last to, and
  // the workers' times since the last split differ by more than an eighth
  // of their mean, plans a split at the first edge that no worker can have
  // passed yet: the caller codes no further than the workers have come,
  // and reads no further than Slots blocks ahead of its coding. True when
  // the trees were split.
  bool MarkDone(Worker& w, std::size_t k) {
    w.Done = k + 1;
    if (split_at_ == 0 && k + 1 >= rebalanced_ + (SplitEveryBlock ? 1 : MinSplitBlocks)) {
      bool last = true;
      double most = 0, total = 0;
      for (auto& v : workers_) {
        last = last && v->Done > k;
        most = std::max(most, Load(*v));
        total += Load(*v);
      }
      // Only when some tree would move: the heaviest tree alone on its
      // worker can be the heaviest load, and waiting at an edge costs.
      if (last && (SplitEveryBlock || most * threads_ > total * 9 / 8) &&
          !std::equal(owner_, owner_ + 256, Split().begin()))
        split_at_ = k + 1 + Slots;
    }
    return TrySplit();
  }

  // What a worker did since the last split.
  double Load(const Worker& w) const {
    if (!SplitEveryBlock) return w.Busy;
    double work = 0;
    for (std::uint64_t n : w.Counted) work += static_cast<double>(n);
    return work;
  }

  // Under the mutex: splits the trees at the planned edge once every worker
  // has reached it.
  bool TrySplit() {
    if (split_at_ == 0) return false;
    for (auto& v : workers_)
      if (v->Done < split_at_) return false;
    Rebalance(static_cast<StreamPos>(split_at_) * block_);
    rebalanced_ = split_at_;
    split_at_ = 0;
    return true;
  }

  // Splits the trees by the work each took since the last split, and moves
  // those that change hands, at stream position e, a block edge that every
  // worker has reached and none has passed. There every window holds the
  // same bytes and every forest holds exactly its trees' positions from
  // e - 4079 to e - 1 (each block ends with the removals it owes), one per
  // ring position; a tree is its root link, its splay count and its nodes'
  // links, which go over as they are (BasicMatchFinder::TakeTree).
  void Rebalance(StreamPos e) {
    const std::vector<std::uint8_t> owner = Split();
    for (auto& w : workers_) {
      std::fill(std::begin(w->Counted), std::end(w->Counted), 0);
      w->Busy = 0;
    }
    bool changed = false;
    for (unsigned c = 0; c < 256; ++c) {
      if (owner[c] == owner_[c]) continue;
      changed = true;
      ++moved_;
      workers_[owner[c]]->Forest.TakeTree(workers_[owner_[c]]->Forest,
                                          static_cast<std::uint8_t>(c));
    }
    if (!changed) return;
    const std::uint8_t* window = workers_[0]->Forest.Window;
    // Each queue afresh: its forest's positions in the order they leave.
    for (unsigned t = 0; t < threads_; ++t) {
      Worker& w = *workers_[t];
      w.Head = w.Tail = 0;
      for (unsigned c = 0; c < 256; ++c) w.Mine[c] = owner[c] == t;
    }
    for (StreamPos q = e > Leaves ? e - Leaves : 0; q < e + MaxMatch; ++q) {
      const std::uint16_t n = QueuedRing(q);
      Worker& w = *workers_[owner[window[n]]];
      if (w.Forest.Parent[n] != WideFinder::Nil) w.Queue[w.Tail++ & QueueMask] = n;
    }
    std::copy(owner.begin(), owner.end(), owner_);
  }

  // The owners after the moves that the loads since the last split ask
  // for: each tree's time is its share of its worker's, by the work counted.
  std::vector<std::uint8_t> Split() const {
    std::vector<double> sum(threads_, 0);
    for (unsigned c = 0; c < 256; ++c)
      sum[owner_[c]] += static_cast<double>(workers_[owner_[c]]->Counted[c]);
    double time[256];
    for (unsigned c = 0; c < 256; ++c) {
      const Worker& w = *workers_[owner_[c]];
      time[c] =
          sum[owner_[c]] > 0 ? Load(w) * static_cast<double>(w.Counted[c]) / sum[owner_[c]] : 0;
    }
    return Moves(time, owner_);
  }

  // The split after a few moves: while the heaviest worker's expected work
  // exceeds the lightest's by more than an eighth of the mean, its tree that
  // best halves the difference goes to the lightest. Few moves, so that the
  // workers keep most of their trees in their caches.
  std::vector<std::uint8_t> Moves(const double (&work)[256], const std::uint8_t (&was)[256]) const {
    std::vector<std::uint8_t> owner(was, was + 256);
    std::vector<double> load(threads_, 0);
    double total = 0;
    for (unsigned c = 0; c < 256; ++c) {
      load[owner[c]] += work[c];
      total += work[c];
    }
    for (unsigned move = 0; move < MaxMoves; ++move) {
      const auto heavy =
          static_cast<unsigned>(std::max_element(load.begin(), load.end()) - load.begin());
      const auto light =
          static_cast<unsigned>(std::min_element(load.begin(), load.end()) - load.begin());
      const double gap = load[heavy] - load[light];
      if (gap <= 0 || (!SplitEveryBlock && gap * 8 * threads_ <= total)) break;
      unsigned best = 256;
      for (unsigned c = 0; c < 256; ++c)
        if (owner[c] == heavy && work[c] > 0 && work[c] < gap &&
            (best == 256 || Distance(work[c], gap) < Distance(work[best], gap)))
          best = c;
      if (best == 256) break;
      owner[best] = static_cast<std::uint8_t>(light);
      load[heavy] -= work[best];
      load[light] += work[best];
    }
    return owner;
  }

  // How far moving work w leaves two loads that differ by gap from equal.
  static double Distance(double w, double gap) { return std::abs(w * 2 - gap); }

  // A worker's loop: each block as soon as it is read, until the last.
  template <bool Lzcnt>
  void RunTrees(Worker& w) {
    for (std::size_t k = 0;; ++k) {
      {
        std::unique_lock lock(mutex_);
        // At the edge planned for a split, every worker waits for it.
        read_changed_.wait(
            lock, [&] { return stop_ || k >= last_ || (read_ > k && (k == 0 || split_at_ != k)); });
        if (stop_ || read_ <= k) return;
      }
      const auto start = Clock::now();
      Trees<Lzcnt>(w, slots_[k % Slots], k);
      BlockDone(w, k, start);
    }
  }

  // The steps of block k on w's forest, with the same changes to each of
  // w's trees in the same order as EncodeStream makes them: step j removes
  // position j - 4079, stores byte j + 17 over it and inserts position j.
  // Only w's own positions are in its forest, so the removals of the steps
  // between two own insertions are taken together just before the second,
  // from a queue of own positions, and the stores of a whole chunk of steps
  // go first, at once. Nothing reads a string between, and in the wide ring
  // the stores overwrite only strings that have left.
  template <bool Lzcnt>
  void Trees(Worker& w, Slot& s, std::size_t k) {
    WideFinder& f = w.Forest;
    std::uint8_t* const window = f.Window;
    const std::uint8_t* const bytes = s.Bytes;
    const std::size_t len = s.Len, steps = std::min(len, block_);
    const StreamPos base = StreamPos{k} * block_;
    std::size_t start = 0;
    if (k == 0) {
      std::memset(window, FillByte, sizeof f.Window);
      f.TreeInit();
      w.Head = w.Tail = 0;
      w.Last = 0;
      w.Whole = {0, 0};
      const std::size_t head = std::min(len, std::size_t{MaxMatch});
      std::memcpy(window + StartPos, bytes, head);
      w.Stored = head;
      if (w.Mine[FillByte]) {
        for (unsigned r = 1; r <= MaxMatch; ++r)
          f.TreeInsert(static_cast<std::uint16_t>(StartPos - r));
        for (unsigned q = 0; q < MaxMatch; ++q) w.Queue[w.Tail++] = QueuedRing(q);
      }
      if (w.Mine[bytes[0]]) {
        f.TreeInsert(static_cast<std::uint16_t>(StartPos));
        s.Records[0] = Record(f.LastMatch(), StartPos);
        w.Last = 1;
        w.Queue[w.Tail++ & QueueMask] = StartPos;
      }
      start = 1;
    }
    // Removes the own positions that leave by step j: position p leaves at
    // step p + 4079.
    auto leave = [&](StreamPos j) {
      while (w.Head != w.Tail && Due(w.Queue[w.Head & QueueMask], j))
        f.TreeDelete(w.Queue[w.Head++ & QueueMask]);
    };
    // Stores the bytes that the steps up to j store, up to byte j + 17.
    auto store = [&](StreamPos j) {
      const StreamPos end = std::min<StreamPos>(j + MaxMatch, base + len);
      // As runs up to the ring's end, with the shadow of its first bytes.
      while (w.Stored < end) {
        const unsigned at = WideRing(w.Stored);
        const auto n = static_cast<std::size_t>(std::min<StreamPos>(end - w.Stored, WideSize - at));
        const std::uint8_t* from = bytes + (w.Stored - base);
        std::memcpy(window + at, from, n);
        if (at < MaxMatch - 1)
          std::memcpy(window + WideSize + at, from, std::min<std::size_t>(n, MaxMatch - 1 - at));
        w.Stored += n;
      }
      // Past the input's last byte the format's ring still holds the bytes
      // of 4096 positions before (spaces before the first 4096), which the
      // strings that run past the end compare: the same go here.
      if (end == base + len && len < block_ + Tail)
        for (StreamPos p = end; p < end + MaxMatch - 1; ++p) {
          const unsigned at = WideRing(p);
          window[at] = p >= WindowSize ? window[WideRing(p - WindowSize)] : FillByte;
          if (at < MaxMatch - 1) window[WideSize + at] = window[at];
        }
    };
    std::uint16_t own[Chunk];
    for (std::size_t c0 = start; c0 < steps; c0 += Chunk) {
      const std::size_t c1 = std::min(steps, c0 + Chunk);
      const unsigned n = ListOwn(w.Mine, bytes + c0, c1 - c0, own);
      // What left by the chunk's start goes now, so that no queued position
      // is older than a ring when it is looked at.
      leave(base + c0);
      // The chunk's bytes at once: they overwrite only strings that left
      // 4096 positions or more before the chunk's start.
      store(base + c1 - 1);
      for (unsigned e = 0; e < n; ++e) {
        const std::size_t i = c0 + own[e];
        const StreamPos j = base + i;
        leave(j);
        const std::uint8_t lead = bytes[i];
        const auto r = static_cast<std::uint16_t>(WideRing(j));
        const std::uint64_t nodes = f.stats.nodes_visited;
        if (w.Last == j ? f.TreeInsertAfter(r) : Twin(w, j, r)) {
          w.Work[lead] += InsertionWork;
          s.Records[i] = Record(f.LastMatch(), r);
        } else if (e + 1 < n && bytes[c0 + own[e + 1]] != lead &&
                   std::size_t{own[e + 1]} - own[e] <= PairReach) {
          // The next own position leads with another byte: the two walk side
          // by side. Of the removals due by the second, those of the first's
          // tree wait until the first has been inserted.
          const std::size_t i2 = c0 + own[++e];
          const StreamPos j2 = base + i2;
          std::uint16_t later[PairReach];
          unsigned held = 0;
          while (w.Head != w.Tail && Due(w.Queue[w.Head & QueueMask], j2)) {
            const std::uint16_t q = w.Queue[w.Head++ & QueueMask];
            if (f.Window[q] == lead && f.Parent[q] != WideFinder::Nil)
              later[held++] = q;
            else
              f.TreeDelete(q);
          }
          const auto r2 = static_cast<std::uint16_t>(WideRing(j2));
          WideFinder::Match first;
          f.TreeInsertPair<Lzcnt>(r, r2, first);
          for (unsigned h = 0; h < held; ++h) f.TreeDelete(later[h]);
          s.Records[i] = Record(first, r);
          s.Records[i2] = Record(f.LastMatch(), r2);
          w.Work[lead] += InsertionWork + (f.stats.nodes_visited - nodes - f.WalkDepth);
          w.Work[bytes[i2]] += InsertionWork + f.WalkDepth;
          if (first.Len == MaxMatch) w.Whole = {j + 1, first.Pos};
          w.Queue[w.Tail++ & QueueMask] = r;
        } else {
          f.TreeInsert<Lzcnt>(r);
          s.Records[i] = Record(f.LastMatch(), r);
          w.Work[lead] += InsertionWork + (f.stats.nodes_visited - nodes);
        }
        const StreamPos latest = base + c0 + own[e];
        w.Queue[w.Tail++ & QueueMask] = static_cast<std::uint16_t>(WideRing(latest));
        w.Last = latest + 1;
        if (f.MatchLen == MaxMatch) w.Whole = {latest + 1, f.MatchPos};
      }
    }
    // The block's last step: every store and removal it owes, so that at
    // an edge each forest holds exactly the positions still in the window.
    leave(base + steps - 1);
    store(base + steps - 1);
  }

  // Whether position j, r in the ring, takes the place of a twin without a
  // walk. When an own position g steps back found its whole string at t,
  // t + g holds j's string if it agrees in the last g bytes as well; a tree
  // that holds j's string holds it once, and j's walk would end there.
  static bool Twin(Worker& w, StreamPos j, std::uint16_t r) {
    if (w.Whole.At == 0 || j - (w.Whole.At - 1) > TwinReach) return false;
    const auto t =
        static_cast<std::uint16_t>((w.Whole.Pos + j - (w.Whole.At - 1)) & WideFinder::Mask);
    return w.Forest.TreeInsertTwin(r, t);
  }

  // The worker's ring position of position p, given as p + 18, so that the
  // 18 spaces before the first byte count from 0.
  static std::uint16_t QueuedRing(StreamPos queued) {
    return static_cast<std::uint16_t>((StartPos - MaxMatch + queued) & WideFinder::Mask);
  }

  // Whether the position at ring position n has left by step j. It is less
  // than a ring old: every chunk starts with the removals it owes.
  static bool Due(std::uint16_t n, StreamPos j) {
    return ((WideRing(j) - n) & WideFinder::Mask) >= LeaveAge;
  }

  // The positions after an own one that may be inserted beside it, and
  // that may take a twin's place from its whole match.
  static constexpr std::size_t PairReach = 16, TwinReach = 16;
  // Position p leaves at step p + 4079: LeaveAge steps after p, Leaves
  // after p + 18.
  static constexpr unsigned LeaveAge = WindowSize - MaxMatch + 1;
  static constexpr std::size_t Leaves = LeaveAge - MaxMatch;
  // The own positions in a chunk are listed before they are taken.
  static constexpr std::size_t Chunk = 2048;
  static_assert(Chunk + MaxMatch <= WideSize - WindowSize,
                "a chunk's stores reach no string that is still in the window");
  // An insertion's work beside the nodes its walk compares, counted in nodes.
  static constexpr std::uint64_t InsertionWork = 3;
  // Trees moved at one edge at most.
  static constexpr unsigned MaxMoves = 8;
  // Blocks measured at least before the trees are split again.
  static constexpr std::size_t MinSplitBlocks = 2;

  // m and self in a worker's ring; the record holds format positions.
  // Lengths below 3 come as often as the others: chosen without a branch.
  static std::uint16_t Record(WideFinder::Match m, unsigned self) {
    const unsigned match = (m.Len - (MatchThreshold + 1u)) << 12 | (m.Pos & RingMask);
    const unsigned literal = self & RingMask;
#if KOLPACK_X86_64
    return static_cast<std::uint16_t>(x86::PickIfAbove(m.Len, MatchThreshold, match, literal));
#else
    return static_cast<std::uint16_t>(m.Len > MatchThreshold ? match : literal);
#endif
  }

  // Lists the offsets of the bytes that lead w's positions, without a
  // branch on which they are, eight a round; answers how many.
  static unsigned ListOwn(const bool (&mine)[256], const std::uint8_t* bytes, std::size_t size,
                          std::uint16_t* own) {
    unsigned n = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 8
#elif defined(__clang__)
#pragma unroll
#endif
      for (unsigned b = 0; b < 8; ++b) {
        own[n] = static_cast<std::uint16_t>(i + b);
        n += mine[bytes[i + b]];
      }
    for (; i < size; ++i) {
      own[n] = static_cast<std::uint16_t>(i);
      n += mine[bytes[i]];
    }
    return n;
  }

  // The choice of items, EncodeStream's, from the records.
  struct Coder {
    std::uint8_t GroupBuf[GroupBytes] = {0};
    unsigned GroupPtr = 1;
    std::uint8_t GroupMask = 1;
    StreamPos CodePos = 0;  // stream position of the next item

    // Codes the items that start in block k; size counts the input's bytes
    // once it has ended.
    template <OutputSink Sink>
    Status Code(const Slot& s, StreamPos base, std::size_t block, StreamPos size, bool ended,
                Sink& out) {
      const StreamPos end = ended ? std::min<StreamPos>(base + block, size) : base + block;
      while (CodePos < end) {
        const auto i = static_cast<std::size_t>(CodePos - base);
        const std::uint16_t rec = s.Records[i];
        const std::size_t ahead =
            ended ? static_cast<std::size_t>(std::min<StreamPos>(size - CodePos, MaxMatch))
                  : MaxMatch;
        unsigned len = (rec >> 12) + MatchThreshold + 1;
        if (len > ahead) len = static_cast<unsigned>(ahead);
        if ((rec & RingMask) == Ring(CodePos) || len <= MatchThreshold) {
          len = 1;
          GroupBuf[0] |= GroupMask;
          GroupBuf[GroupPtr++] = s.Bytes[i];
        } else {
          GroupBuf[GroupPtr] = ReferenceLow(rec & RingMask);
          GroupBuf[GroupPtr + 1] = ReferenceHigh(rec & RingMask, len);
          GroupPtr += 2;
        }
        GroupMask = static_cast<std::uint8_t>(GroupMask << 1);
        if (GroupMask == 0) {
          if (Status code = Append(out, GroupBuf, GroupPtr)) return code;
          GroupBuf[0] = 0;
          GroupPtr = 1;
          GroupMask = 1;
        }
        CodePos += len;
      }
      return {};
    }
  };

  unsigned threads_;
  std::size_t block_, stride_;
  std::unique_ptr<std::uint8_t[]> memory_;
  Slot slots_[Slots];
  std::vector<std::unique_ptr<Worker>> workers_;
  // The caller's side: slots read and published, bytes in the one being
  // filled, blocks coded, whether the input has ended, its size and number
  // of blocks once it has, the first failure.
  std::size_t produced_ = 0, fill_ = 0, coded_ = 0, blocks_ = 0;
  StreamPos size_ = 0;
  bool ended_ = false, started_ = false;
  Status failed_;
  Coder coder_;
  // Under the mutex:
  std::mutex mutex_;
  std::condition_variable read_changed_, done_;
  // blocks read, the number of blocks once known, whether the workers are
  // to stop, the last edge split at and the next (0: none planned), who owns
  // which tree and the trees moved.
  std::size_t read_ = 0, last_ = SIZE_MAX, rebalanced_ = 0, split_at_ = 0;
  bool stop_ = false;
  std::uint8_t owner_[256] = {};
  std::uint64_t moved_ = 0;
};

}  // namespace kolpack
