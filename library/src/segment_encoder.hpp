// SPDX-License-Identifier: MIT
// EncodeStream's bytes from several threads, for an input that can be read
// at any position: the input cut into segments, each coded by a worker.
//
// A forest started empty some steps before a position, over the same bytes,
// comes to hold there the very trees of the forest that ran from the
// stream's start, once those steps are many (half a megabyte on most data):
// the trees forget where they started. So the worker of segment k starts an
// empty forest Warmup steps before the segment, runs the steps up to its
// start without coding, keeps a copy of its forest there (the snapshot), and
// codes from there on: each position's match, and the items that the greedy
// choice makes of them from the segment's start.
//
// Nothing is taken on trust. The worker of the first segment runs from the
// stream's start, so its forest is the true one; a worker whose forest is
// true goes on past its segment's end, and at the next segment's start it
// compares its forest with that segment's snapshot, link for link. Equal,
// the next segment's matches are the true ones from there on; the worker
// then goes on choosing items until its own choice lands on the start of an
// item that the next segment chose (usually within a few dozen positions),
// and the next segment's items are used from that item on. Different (or
// not begun yet), the worker goes on through that segment itself,
// comparing with the later snapshots that segment keeps, and meets its
// items after the first that matches; failing that, it compares at the
// start of the segment after. The bytes are therefore
// EncodeStream's whatever the data; the forgetting only decides how much of
// the work is done side by side. A segment whose every snapshot the
// stream's own forest found different is of no use to anyone: it is given
// up as soon as that is known, and a free worker takes the first segment
// not begun, whoever's turn it would have been.
//
// Where the trees keep their history (shared libraries: the zero byte's
// tree), snapshots seldom match and the workers would go through the
// segments one after another. So the caller's thread first warms a forest
// up to a position inside the first segment and has the first worker
// compare its true forest there; where the two differ, before any output,
// the segments are given up and the input goes to the split by trees.
//
// The caller's thread follows the chain of segments from the first,
// re-packing the items of each, eight to a flag byte, as they come. Each
// worker hands its items on through a ring of bytes of its own, whose
// blocks come from one pool that all the rings share: a worker whose items
// wait for the chain (the segments before are not coded yet, or the data
// hardly compresses) takes blocks that others do not need, and waits only
// when the pool is spent, so memory stays bounded whatever the input's size.
// Half of each worker's share of the pool is kept for it alone, so that the
// worker whose items the caller takes can always go on.
#pragma once

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "coder.hpp"
#include "cpu.hpp"
#include "encoder.hpp"
#include "format.hpp"
#include "kolpack/kolpack.h"
#include "match_finder.hpp"
#include "ring_pool.hpp"
#include "status.hpp"
#include "threaded_encoder.hpp"

namespace kolpack {

// An input that the workers read at any position: Size() bytes in all, and
// Read(pos, n, into) copies n of them from pos (false when it cannot).
// A source whose bytes lie in memory shows them through Data() instead.
template <class S>
concept RandomSource = requires(S s, std::uint64_t pos, std::size_t n, std::uint8_t* into) {
  { s.Size() } -> std::convertible_to<std::uint64_t>;
  { s.Read(pos, n, into) } -> std::same_as<bool>;
};

// The input as a span of memory.
struct SpanSource {
  const std::uint8_t* Bytes;
  std::uint64_t Length;
  std::uint64_t Size() const { return Length; }
  const std::uint8_t* Data() const { return Bytes; }
  bool Read(std::uint64_t pos, std::size_t n, std::uint8_t* into) const {
    std::memcpy(into, Bytes + pos, n);
    return true;
  }
};

class SegmentEncoder {
 public:
  using StreamPos = std::uint64_t;

  // Steps each segment's forest runs before the segment's start.
  static constexpr StreamPos DefaultWarmup = StreamPos{1} << 19;
  // Each worker's share of the pool that the rings of items take from.
  static constexpr std::size_t DefaultRing = std::size_t{1} << 21;
  // The longest segment by default. With a few threads, the warm-up weighs
  // most: 3 MiB, whose items fit in a share on most data (a worker waits
  // when the pool is spent, until the segments before are coded). With more, the
  // waits would: segments whose items always fit, even where nothing
  // compresses (9 bytes for 8).
  static constexpr StreamPos LongSegment = StreamPos{3} << 20;
  static constexpr StreamPos SafeSegment = DefaultRing / 9 * 8 - 4096;
  static constexpr unsigned MaxThreads = 256;
  // The most segments that an input is cut into: their records take some
  // 100 MB at most, and the figures of the cut stay far below 2^64. A
  // longer input (terabytes, or a size near 2^64 that a source claims) goes
  // to the split by trees, which runs in constant memory.
  static constexpr StreamPos MostSegments = StreamPos{1} << 20;

  // threads: the workers (at least 2 make sense; more than 256 are 256).
  // segment (0: by the threads, above), warmup: tests make them small to
  // meet many edges.
  explicit SegmentEncoder(unsigned threads, StreamPos segment = 0, StreamPos warmup = DefaultWarmup)
      : threads_(std::clamp(threads, 1u, MaxThreads)),
        segment_(segment > 0     ? segment
                 : threads_ <= 4 ? LongSegment
                                 : SafeSegment),
        warmup_(warmup) {}

  ~SegmentEncoder() { Stop(); }

  // Whether an input of `size` bytes is worth cutting on `threads`: each
  // segment should be a good deal longer than its warm-up, and each worker's
  // ring and snapshots (2.5 MB) add up; past 64 threads the split by trees,
  // which needs far less memory, takes the input.
  static constexpr unsigned MostThreads = 64;
  static bool Worth(StreamPos size, unsigned threads, StreamPos warmup = DefaultWarmup) {
    return threads >= 2 && threads <= MostThreads &&
           size >= StreamPos{threads} * 2 * std::max<StreamPos>(warmup, 1);
  }

  // EncodeStream's bytes of the whole of `in` into `out`, without the
  // signature. progress(done) hears, on the caller's thread, how many of
  // the input's bytes have been coded, now and then.
  template <RandomSource Source, class Sink, class Progress = void (*)(std::uint64_t)>
  Status Encode(
      Source& in, Sink& out, Progress progress = [](std::uint64_t) {}) {
    if constexpr (!OutputSink<Sink>) {
      PerByteSink<Sink> adapted(out);
      return Encode(in, adapted, progress);
    } else {
      return EncodeInto(in, out, progress);
    }
  }

 private:
  template <RandomSource Source, OutputSink Sink, class Progress>
  Status EncodeInto(Source& in, Sink& out, Progress& progress) {
    out.Reset();
    if (!Prepare(in.Size())) {
      counts_.trees = true;
      return Trees(in, out, progress);
    }
    if (size_ == 0) return {};
    Status result;
    try {
      try {
        Start([this, &in](unsigned t) { Work(t, in); });
      } catch (const std::system_error&) {
        // The system gives no thread for every worker: the split by trees,
        // whose workers run on this thread when theirs do not start.
        Stop();
        Release();
        return Trees(in, out, progress);
      }
      if (probing_) Trial(in);
      result = Emit(out, progress);
    } catch (...) {
      Stop();
      throw;
    }
    Stop();
    if (counts_.trees && !failed_) {
      Release();
      return Trees(in, out, progress);
    }
    return result ? result : failed_;
  }

 public:
  // Depth from which insertions are splayed, and the bytes of each
  // worker's share of the rings' pool (0: DefaultRing); only tests change
  // them.
  std::uint16_t SplayAt = SplayDepth;
  std::size_t RingBytes = 0;
  // Whether the forests' forgetting is tried first, a quarter of a warm-up
  // past the first warm-up's length (the trial forest, warmed up on the
  // caller's thread meanwhile, is ready by then); tests of the segments
  // turn it off.
  bool Probe = true;
  // A segment keeps a snapshot at its start and after each SnapshotEvery
  // positions, up to LaterSnapshots more: where the one at its start
  // differs, the forest that goes through it may come to match a later one,
  // and meet its items there.
  StreamPos SnapshotEvery = StreamPos{1} << 18;
  static constexpr unsigned LaterSnapshots = 8;
  static constexpr unsigned SnapshotSet = 1 + LaterSnapshots;

  // What the last stream did: segments, snapshots at a segment's start that
  // were compared and differed, segments that a worker went through for want
  // of a snapshot or a meeting of the items, and segments met at a later
  // snapshot after the first differed; segments given up before their
  // worker was done, once the stream's forest had gone through them unlike
  // every snapshot; and whether the trial forest differed, so that the split
  // by trees took the input.
  struct Counts {
    std::uint64_t segments = 0, differed = 0, absorbed = 0, recovered = 0, given_up = 0;
    std::uint64_t waited = 0;  // hand-overs that waited for the pool
    bool trees = false;
  };
  Counts Stats() const { return counts_; }

 private:
  static constexpr std::size_t Chunk = 2048;       // steps between hand-overs
  static constexpr std::size_t RecordMask = 4095;  // matches kept per worker
  // Items are staged and handed on to the ring once HandBytes of them are
  // there: each hand-over may wake the caller, which costs the worker a
  // system call, so they come a few tens of thousands of positions apart.
  // A chunk's items (two bytes each at most, and their flags) fit in the
  // rest of the stage.
  static constexpr std::size_t StageBytes = 16384, HandBytes = 8192;
  static_assert(HandBytes + Chunk * 2 + Chunk / 8 + GroupBytes <= StageBytes);
  using Finder = MatchFinder;
  using Match = Finder::Match;
  static constexpr std::uint16_t Nil = Finder::Nil;

  // A forest's links and last result: what decides every later insertion
  // (the eras only spare a walk up to the root, with the same outcome).
  struct Snapshot {
    std::uint16_t LeftChild[WindowSize + 1 + 256];
    std::uint16_t RightChild[WindowSize + 1 + 256];
    std::uint16_t Parent[WindowSize + 1];
    Match Last;

    void Take(const Finder& f) {
      std::memcpy(LeftChild, f.LeftChild, sizeof LeftChild);
      std::memcpy(RightChild, f.RightChild, sizeof RightChild);
      std::memcpy(Parent, f.Parent, sizeof Parent);
      Last = f.LastMatch();
    }

    // Whether f holds the same trees: the same nodes, each with the same
    // parent and children, and the same top node in every root slot.
    bool Same(const Finder& f) const {
      // The last result counts only where the next insertion may take its
      // place from it: a whole string found (an empty tree leaves the
      // position of an older result).
      const bool whole = Last.Len == MaxMatch;
      if (whole != (f.MatchLen == MaxMatch) || (whole && Last.Pos != f.MatchPos)) return false;
      for (unsigned c = 0; c < 256; ++c) {
        const unsigned slot = Finder::RootSlot(static_cast<std::uint8_t>(c));
        if (RightChild[slot] != f.RightChild[slot]) return false;
      }
      for (unsigned n = 0; n < WindowSize; ++n) {
        if (Parent[n] != f.Parent[n]) return false;
        if (Parent[n] != Nil &&
            (LeftChild[n] != f.LeftChild[n] || RightChild[n] != f.RightChild[n]))
          return false;
      }
      return true;
    }
  };

  enum class State : std::uint8_t {
    Waiting,  // not begun
    Taken,    // gone through by the worker before it: never to begin
    Warming,  // its forest on the way to the start
    Coding,   // snapshot kept, items coming
    Done,     // items complete, its end known
    Void,     // cancelled: its worker dropped its items
  };

  // A segment, under the mutex but for the fields that only its worker
  // writes before it says so.
  struct Segment {
    StreamPos Begin = 0;
    State At = State::Waiting;
    bool Cancelled = false;  // the caller skips it
    bool Settled = false;    // its snapshot is no longer needed
    bool Blocked = false;    // its worker waits for blocks of the pool
    // Whether its worker's forest is known to be the stream's: the first
    // segment's is; another's is once a snapshot of its matched the forest
    // of segment Vouch's worker, if that one's is.
    bool True = false;
    std::size_t Vouch = SIZE_MAX;
    unsigned Worker = 0;  // whose ring holds its items
    // Its snapshots: at its start and every SnapshotEvery positions after,
    // Snapshots of them so far.
    Snapshot* Kept = nullptr;
    unsigned Snapshots = 0;
    // Its items in its worker's ring: where they start, the bytes of the
    // whole groups handed on and the items in them.
    std::uint64_t RingBegin = 0, Bytes = 0, Items = 0;
    StreamPos Position = 0;  // the position after the items handed on
    // Once done: the items of its own that the chain uses, the segment
    // that the chain goes on with (none: the input's end) and that one's
    // first item used.
    std::uint64_t EndItems = 0, NextItem = 0;
    std::size_t Next = SIZE_MAX;
  };

  using Ring = RingPool::Ring;

  // A worker's forest as the encoder's steps move it: Pos is the last
  // position inserted.
  struct Cursor {
    Finder F;
    unsigned Fill = 0, Code = 0;
    StreamPos Pos = 0;
  };

  // The choice of items, EncodeStream's, made by a worker from its matches:
  // At is the next item's position, Items the items chosen so far.
  struct Chooser {
    std::uint8_t Group[GroupBytes];
    unsigned GroupPtr = 1;
    std::uint8_t Mask = 1;
    StreamPos At = 0;
    std::uint64_t Items = 0;
    std::uint8_t Stage[StageBytes + GroupBytes];
    std::size_t Staged = 0;
    std::uint64_t StagedItems = 0;
    StreamPos StagedAt = 0;  // the position after them
  };

  // Reads a segment's items from a ring, one after another.
  struct Reader {
    const Ring* From = nullptr;
    std::uint64_t At = 0;  // the next byte
    std::uint64_t Item = 0;
    std::uint8_t Flags = 0;
    unsigned Bit = 8;

    // The next item: its bytes into b (1 or 2), its length as the return.
    unsigned Next(std::uint8_t* b) {
      if (Bit == 8) {
        Flags = *From->Byte(At++);
        Bit = 0;
      }
      const bool literal = (Flags >> Bit++) & 1;
      ++Item;
      b[0] = *From->Byte(At++);
      if (literal) return 1;
      b[1] = *From->Byte(At++);
      return ReferenceLength(b[1]);
    }
  };

  // Cuts the input into rounds of a segment for each thread, as many as it
  // takes; false, with nothing cut, past MostSegments.
  bool Prepare(StreamPos size) {
    size_ = size;
    counts_ = {};
    failed_ = {};
    stop_ = false;
    segments_.clear();
    if (size == 0) return true;
    const StreamPos round = StreamPos{threads_} * segment_;
    const StreamPos count = threads_ * (size / round + (size % round != 0));
    if (count > MostSegments) return false;
    // In a single round the first segment, which needs no warm-up, is
    // longer by one, so that the workers end together. (In more rounds its
    // worker starts the next round's first segment meanwhile.)
    const StreamPos rest = count == threads_ && size > warmup_ + count ? size - warmup_ : size;
    const StreamPos length = (rest + count - 1) / count;
    segments_.push_back(Segment{0});
    segments_[0].True = true;
    for (StreamPos b = size - rest + length; b < size; b += length) segments_.push_back(Segment{b});
    counts_.segments = segments_.size();
    waiting_ = chain_ = 0;
    // A segment's items wait in its worker's ring until the segments before
    // it are coded: the pool holds a ring's share for each worker, 2 MiB,
    // which holds the items of a segment on most data, and a worker waits
    // when the pool is spent. Each share is 32 blocks, and the half kept
    // for each worker holds a hand-over and a block begun.
    const std::size_t ring =
        RingBytes > 0 ? std::bit_ceil(std::max(RingBytes, 4 * StageBytes)) : DefaultRing;
    static_assert(RingPool::Kept(4 * StageBytes) >=
                  StageBytes + GroupBytes + 4 * StageBytes / RingPool::ShareBlocks);
    rings_.Reset(threads_, ring);
    // The snapshots outlive their workers: a worker done with its last
    // segment leaves, and its snapshots may still be compared.
    kept_.resize(threads_);
    for (auto& k : kept_)
      if (!k) k.reset(new Snapshot[2 * SnapshotSet]);
    // The trial needs a warm-up to try, a first segment that reaches past
    // it, and a ring that holds the first worker's items until the
    // verdict, since nothing goes out before.
    probe_at_ = warmup_ + warmup_ / 4;
    probing_ = Probe && probe_at_ > warmup_ && segments_.size() > 1 &&
               probe_at_ < segments_[1].Begin &&
               RingPool::Kept(ring) >= probe_at_ / 8 * 9 + 2 * (StageBytes + GroupBytes);
    if (probing_ && !probe_) probe_.reset(new Snapshot);
    pending_ = probing_;
    probed_ = false;
    return true;
  }

  // The rings and snapshots are not needed by the split by trees.
  void Release() {
    rings_.Release();
    kept_.clear();
    probe_.reset();
  }

  // The trial forest, on the caller's thread: empty a warm-up before
  // probe_at_, its snapshot taken there.
  template <RandomSource Source>
  void Trial(Source& in) {
    auto c = std::make_unique<Cursor>();
    c->F.tuning.splay_at = SplayAt;
    ReadBuffer buffer;
    const bool read = Begin(*c, in, probe_at_ - warmup_, buffer, nullptr) &&
                      Steps(*c, in, probe_at_ - 1, buffer, nullptr);
    {
      std::lock_guard lock(mutex_);
      if (read) probe_->Take(c->F);
      probed_ = true;  // a read that failed has stopped the stream
    }
    changed_.notify_all();
  }

  // The first worker's true forest at probe_at_ against the trial's: false
  // when they differ (the stream stops, for the trees to take it) or the
  // stream has stopped.
  bool Verdict(const Cursor& c) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || probed_; });
      if (stop_) return false;
      pending_ = false;
      if (!probe_->Same(c.F)) {
        counts_.trees = true;
        stop_ = true;
      }
    }
    changed_.notify_all();
    return !counts_.trees;
  }

  // The whole input by the split by trees, read in pieces.
  template <RandomSource Source, OutputSink Sink, class Progress>
  Status Trees(Source& in, Sink& out, Progress& progress) {
    ThreadedEncoder trees(threads_);
    trees.SplayAt = SplayAt;
    trees.Begin();
    ReadBuffer buffer;
    for (StreamPos pos = 0; pos < size_;) {
      const auto n = static_cast<std::size_t>(std::min<StreamPos>(ReadAhead, size_ - pos));
      const std::uint8_t* bytes = Bytes(in, pos, n, buffer);
      if (!bytes) return failed_;
      if (Status code = trees.Feed(bytes, n, out)) return code;
      pos += n;
      progress(pos);
    }
    return trees.End(out);
  }

  template <class Body>
  void Start(Body body) {
    workers_.clear();
    for (unsigned t = 0; t < threads_; ++t) workers_.emplace_back(body, t);
  }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& w : workers_)
      if (w.joinable()) w.join();
    workers_.clear();
  }

  void Fail(Status code) {
    {
      std::lock_guard lock(mutex_);
      if (!failed_) failed_ = code;
      stop_ = true;
    }
    changed_.notify_all();
  }

  // The caller's side: the chain of segments from the first, each one's
  // items re-packed as they come.
  template <OutputSink Sink, class Progress>
  Status Emit(Sink& out, Progress& progress) {
    StreamPos coded = 0;  // positions whose items have gone out, about
    std::uint8_t group[GroupBytes] = {0};
    unsigned ptr = 1;
    std::uint8_t mask = 1;
    std::size_t k = 0;
    std::uint64_t first = 0;  // the first item of k's that the chain uses
    for (;;) {
      Segment& s = segments_[k];
      Reader r;
      Ring* ring;
      std::uint64_t end;
      bool done;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || (!pending_ && s.At >= State::Coding); });
        if (stop_) return failed_;
        chain_ = k;
        ring = &rings_[s.Worker];
        r.From = ring;
        r.At = s.RingBegin;
        // What lies before it in its worker's ring belongs to segments
        // coded or skipped: a worker takes its segments in order.
        rings_.GiveBack(s.Worker, s.RingBegin);
      }
      // That may be room for its worker, waiting behind items dropped.
      changed_.notify_all();
      for (;;) {
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return stop_ || s.At == State::Done || s.Items > r.Item; });
          if (stop_) return failed_;
          done = s.At == State::Done;
          end = done ? s.EndItems : s.Items;
          coded = std::max(coded, s.Position);
        }
        std::uint8_t b[2];
        while (r.Item < end && r.Item < first) r.Next(b);
        while (r.Item < end) {
          if (mask == 1 && r.Item + 8 <= end) {
            // A whole group at once, from the eight items next.
            const unsigned n = Eight(r, group);
            if (Status code = Append(out, group, n)) {
              Fail(code);
              return code;
            }
            group[0] = 0;
            continue;
          }
          const unsigned len = r.Next(b);
          if (len == 1) {
            group[0] |= mask;
            group[ptr++] = b[0];
          } else {
            group[ptr] = b[0];
            group[ptr + 1] = b[1];
            ptr += 2;
          }
          mask = static_cast<std::uint8_t>(mask << 1);
          if (mask == 0) {
            if (Status code = Append(out, group, ptr)) {
              Fail(code);
              return code;
            }
            group[0] = 0;
            ptr = 1;
            mask = 1;
          }
        }
        {
          std::lock_guard lock(mutex_);
          // Whole groups read are room again; a segment that is done has
          // been read to its last byte.
          rings_.GiveBack(s.Worker, done ? s.Bytes : std::min(r.At, s.Bytes));
          if (done) {
            s.Settled = true;
            for (std::size_t j = k + 1; j < s.Next && j < segments_.size(); ++j) Cancel(j);
          }
        }
        changed_.notify_all();
        progress(coded);
        if (done) break;
      }
      if (segments_[k].Next == SIZE_MAX) break;
      first = segments_[k].NextItem;
      k = segments_[k].Next;
    }
    return Append(out, group, ptr);
  }

  // The next eight items of r as one group of the output, into group: a
  // group of r's own where r stands at its start; else the rest of r's
  // group and the first items of the one after, their flags shifted
  // together. Answers the group's bytes.
  static unsigned Eight(Reader& r, std::uint8_t* group) {
    const Ring& ring = *r.From;
    auto copy = [&](std::uint8_t* to, unsigned n) {
      if (n <= ring.Rest(r.At)) {
        std::memcpy(to, ring.Byte(r.At), n);
      } else {
        for (unsigned i = 0; i < n; ++i) to[i] = *ring.Byte(r.At + i);
      }
      r.At += n;
    };
    // A literal takes one byte, a reference two.
    auto bytes = [](unsigned items, unsigned literals) { return 2 * items - literals; };
    r.Item += 8;
    if (r.Bit == 8) {
      const std::uint8_t flags = *ring.Byte(r.At++);
      const unsigned n = bytes(8, std::popcount(flags));
      group[0] = flags;
      copy(group + 1, n);
      return 1 + n;
    }
    const unsigned d = r.Bit;
    const unsigned rest = r.Flags >> d;
    const unsigned n1 = bytes(8 - d, std::popcount(rest));
    copy(group + 1, n1);
    const std::uint8_t next = *ring.Byte(r.At++);
    const unsigned n2 = bytes(d, std::popcount(static_cast<unsigned>(next & ((1u << d) - 1))));
    copy(group + 1 + n1, n2);
    group[0] = static_cast<std::uint8_t>(rest | next << (8 - d));
    r.Flags = next;
    return 1 + n1 + n2;
  }

  // Under the mutex: the caller skips segment j. A segment done gives its
  // ring's bytes back at once; one under way stops when its worker sees this.
  void Cancel(std::size_t j) {
    Segment& s = segments_[j];
    s.Cancelled = true;
    s.Settled = true;
    if (s.At == State::Waiting) s.At = State::Taken;
    if (s.At == State::Done) rings_.GiveBack(s.Worker, s.Bytes);
  }

  // A worker's loop: the first segment not begun, again and again, so that
  // a worker whose segment was given up, or who is done, takes the next
  // while another goes through a stretch alone. Memory it cannot have ends
  // the stream.
  template <RandomSource Source>
  void Work(unsigned t, Source& in) {
    try {
      WorkOn(t, in);
    } catch (const std::bad_alloc&) {
      Fail(Status::Kind::NoMemory);
    }
  }

  template <RandomSource Source>
  void WorkOn(unsigned t, Source& in) {
    auto cursor = std::make_unique<Cursor>();
    cursor->F.tuning.splay_at = SplayAt;
    auto chooser = std::make_unique<Chooser>();
    Snapshot* const kept = kept_[t].get();
    ReadBuffer buffer;
    // The segments that wrote each of the worker's two sets of snapshots last.
    std::size_t wrote[2] = {SIZE_MAX, SIZE_MAX};
    for (unsigned taken = 0;; ++taken) {
      std::size_t k;
      {
        std::unique_lock lock(mutex_);
        // Snapshots alternate between two sets: the segment that wrote this
        // one before must be settled, so that no worker compares with it any
        // more.
        const std::size_t before = wrote[taken % 2];
        changed_.wait(lock,
                      [&] { return stop_ || before == SIZE_MAX || segments_[before].Settled; });
        if (stop_) return;
        while (waiting_ < segments_.size() && segments_[waiting_].At != State::Waiting) ++waiting_;
        if (waiting_ == segments_.size()) return;
        k = waiting_++;
        Segment& s = segments_[k];
        s.At = State::Warming;
        s.Worker = t;
        s.Kept = &kept[taken % 2 * SnapshotSet];
        s.Snapshots = 0;
        s.RingBegin = s.Bytes = rings_[t].Written;
      }
      wrote[taken % 2] = k;
      if (!Run(t, k, in, *cursor, *chooser, buffer)) return;
    }
  }

  // A worker's input read ahead: the bytes [From, From + Bytes.size()).
  struct ReadBuffer {
    std::vector<std::uint8_t> Bytes;
    StreamPos From = 0;
  };
  static constexpr std::size_t ReadAhead = std::size_t{1} << 18;

  // The bytes [from, from + n) of the input, from memory or from buffer,
  // which reads a good way ahead when they are not there.
  template <RandomSource Source>
  const std::uint8_t* Bytes(Source& in, StreamPos from, std::size_t n, ReadBuffer& buffer) {
    if constexpr (requires { in.Data(); }) {
      (void)buffer;
      (void)n;
      return in.Data() + static_cast<std::size_t>(from);
    } else {
      if (from < buffer.From || from + n > buffer.From + buffer.Bytes.size()) {
        const auto ahead =
            static_cast<std::size_t>(std::min<StreamPos>(std::max(n, ReadAhead), size_ - from));
        buffer.Bytes.resize(ahead);
        buffer.From = from;
        if (!in.Read(from, ahead, buffer.Bytes.data())) {
          buffer.Bytes.clear();
          Fail(Status::FromSystem(KOLPACK_DOS_READ_FAULT));
          return nullptr;
        }
      }
      return buffer.Bytes.data() + static_cast<std::size_t>(from - buffer.From);
    }
  }

  // Segment k on worker t; false when the stream has stopped.
  template <RandomSource Source>
  bool Run(unsigned t, std::size_t k, Source& in, Cursor& c, Chooser& ch, ReadBuffer& buffer) {
    Segment& self = segments_[k];
    const StreamPos begin = self.Begin;
    // At least one step before a segment: its first position must be
    // inserted by the steps, which record the match its first item takes.
    const StreamPos warm = begin > warmup_ ? begin - std::max<StreamPos>(warmup_, 1) : 0;
    Match records[RecordMask + 1];
    if (!Begin(c, in, warm, buffer, records)) return false;
    if (k > 0) {
      if (!Steps(c, in, begin - 1, buffer, nullptr)) return false;
      {
        std::lock_guard lock(mutex_);
        if (self.Cancelled) {
          self.At = State::Void;
          return !stop_;
        }
        self.Kept[0].Take(c.F);
        self.Snapshots = 1;
        self.At = State::Coding;
      }
      changed_.notify_all();
    } else {
      std::lock_guard lock(mutex_);
      self.At = State::Coding;
      self.Settled = true;
    }
    ch.GroupPtr = 1;
    ch.Group[0] = 0;
    ch.Mask = 1;
    ch.At = begin;
    ch.Items = 0;
    ch.Staged = 0;
    ch.StagedItems = 0;
    ch.StagedAt = begin;

    // The checks ahead: the start of segment `next`; the later snapshots of
    // segment `trying`, whose first differed (from its `tried`th on); this
    // segment's own later snapshots (from its `mine`th on). And the segment
    // whose items may be met, from position meet_from on.
    const std::size_t n = segments_.size();
    constexpr StreamPos None = ~StreamPos{0};
    // Of trying's snapshots, `differed` were compared and found different.
    std::size_t next = k + 1, trying = SIZE_MAX, meeting = SIZE_MAX;
    unsigned tried = 0, differed = 0, mine = k > 0 ? 1 : LaterSnapshots + 1;
    StreamPos meet_from = 0;
    StreamPos trial = k == 0 && probing_ ? probe_at_ - 1 : None;
    Meeting theirs;
    // Whatever way this returns, the items met are no longer read.
    struct LetGo {
      SegmentEncoder& e;
      unsigned t;
      ~LetGo() { e.StopReading(t); }
    } let_go{*this, t};
    const StreamPos last = size_ - 1, own_end = k + 1 < n ? segments_[k + 1].Begin : size_;
    for (;;) {
      const StreamPos edge = next < n ? segments_[next].Begin - 1 : None;
      const StreamPos own = mine <= LaterSnapshots && begin + mine * SnapshotEvery < own_end
                                ? begin + mine * SnapshotEvery - 1
                                : None;
      StreamPos later = None;
      if (trying != SIZE_MAX && tried <= LaterSnapshots) {
        const StreamPos at = segments_[trying].Begin + tried * SnapshotEvery;
        if (next >= n || at < segments_[next].Begin) later = at - 1;
      }
      if (c.Pos == trial) {
        if (!Verdict(c)) return false;
        trial = None;
        continue;
      }
      if (c.Pos == own) {
        {
          std::lock_guard lock(mutex_);
          self.Kept[mine].Take(c.F);
          self.Snapshots = ++mine;
        }
        changed_.notify_all();
        continue;
      }
      if (c.Pos == later) {
        const Seen seen = Compare(k, trying, tried, c);
        if (seen == Seen::Same) {
          Count(counts_.recovered);
          meeting = trying;
          meet_from = c.Pos + 1;
          theirs = Meeting{&rings_[segments_[trying].Worker], segments_[trying].RingBegin,
                           segments_[trying].Begin};
          trying = SIZE_MAX;
        } else {
          differed += seen == Seen::Different;
          ++tried;
        }
        continue;
      }
      if (c.Pos == edge) {
        // A segment not met within itself has been gone through.
        if (meeting != SIZE_MAX || trying != SIZE_MAX) Count(counts_.absorbed);
        if (trying != SIZE_MAX && differed == tried) GiveUp(k, trying);
        if (meeting != SIZE_MAX) StopReading(t);
        meeting = trying = SIZE_MAX;
        const Seen seen = Compare(k, next, 0, c);
        if (seen == Seen::Same) {
          meeting = next;
          meet_from = c.Pos + 1;
          theirs = Meeting{&rings_[segments_[next].Worker], segments_[next].RingBegin,
                           segments_[next].Begin};
        } else {
          trying = next;
          tried = 1;
          differed = seen == Seen::Different;
        }
        ++next;
        continue;
      }
      const StreamPos to = std::min({c.Pos + Chunk, edge, own, later, last, trial});
      if (to > c.Pos && !Steps(c, in, to, buffer, records)) return false;
      // Items while their positions' matches are known.
      while (ch.At <= c.Pos && ch.At < size_) {
        if (meeting != SIZE_MAX && ch.At >= meet_from) {
          const int met = Meet(k, meeting, theirs, ch.At);
          if (met < 0) return Quit(k);
          if (met == 1) return Finish(t, k, ch, meeting, theirs.Items.Item);
          if (met == 2) {
            meeting = SIZE_MAX;
            StopReading(t);
          }
        }
        Choose(c, ch, records[ch.At & RecordMask]);
      }
      if (ch.Staged >= HandBytes && !Hand(t, k, ch)) return Quit(k);
      if (ch.At >= size_) return Finish(t, k, ch, SIZE_MAX, 0);
    }
  }

  // Where a worker stands in the items of the segment it would meet: the
  // reader, the position of the next item it reads, and the items handed
  // on that it may read.
  struct Meeting {
    Meeting() = default;
    Meeting(const Ring* ring, std::uint64_t from, StreamPos at) : At(at) {
      Items.From = ring;
      Items.At = from;
    }
    Reader Items;
    StreamPos At = 0;
    std::uint64_t Have = 0;
  };

  // Worker t reads no other segment's items: the blocks it kept from going
  // back may go now.
  void StopReading(unsigned t) {
    {
      std::lock_guard lock(mutex_);
      rings_.Unpin(t);
    }
    changed_.notify_all();
  }

  void Count(std::uint64_t& counter) {
    std::lock_guard lock(mutex_);
    ++counter;
  }

  // Segment k's worker stops coding it: cancelled (its items dropped, the
  // worker goes on with its next segment) or the stream stopped (false).
  bool Quit(std::size_t k) {
    std::lock_guard lock(mutex_);
    Segment& s = segments_[k];
    if (s.Cancelled && s.At != State::Void && s.At != State::Done) Drop(k);
    return !stop_;
  }

  // Whether the forest of the worker of k equals snapshot i of segment j
  // (0: at its start), or the snapshot is not to be had. A segment not
  // begun yet is taken over instead; a snapshot on its way is waited for,
  // unless its worker waits for room.
  enum class Seen : std::uint8_t { Same, Different, Unknown };
  Seen Compare(std::size_t k, std::size_t j, unsigned i, const Cursor& c) {
    std::unique_lock lock(mutex_);
    Segment& s = segments_[j];
    if (i == 0 && s.At == State::Waiting) s.At = State::Taken;
    auto gone = [&] {
      return s.At == State::Taken || s.At == State::Void || s.At == State::Done || s.Cancelled ||
             s.Blocked;
    };
    changed_.wait(lock, [&] {
      return stop_ || segments_[k].Cancelled || (s.At != State::Warming && s.Snapshots > i) ||
             (s.At != State::Warming && gone());
    });
    if (stop_ || segments_[k].Cancelled || s.Snapshots <= i || s.At == State::Void || s.Cancelled)
      return Seen::Unknown;
    const bool same = s.Kept[i].Same(c.F);
    if (!same && i == 0) ++counts_.differed;
    if (same && !s.True) s.Vouch = k;
    // The worker of k will read j's items from their start: they stay.
    if (same) rings_.Pin(segments_[k].Worker, s.Worker, s.RingBegin);
    return same ? Seen::Same : Seen::Different;
  }

  // Under the mutex: whether the forest of segment k's worker is known to
  // be the stream's, the segments that vouched for it marked on the way.
  bool Known(std::size_t k) {
    std::size_t j = k;
    while (!segments_[j].True && segments_[j].Vouch != SIZE_MAX) j = segments_[j].Vouch;
    if (!segments_[j].True) return false;
    for (j = k; !segments_[j].True; j = segments_[j].Vouch) segments_[j].True = true;
    return true;
  }

  // The worker of k has gone through segment j, and every snapshot of j
  // that it tried differed from its forest. Where that forest is the
  // stream's, no forest will match them: j is given up at once, so that its
  // worker takes the next segment instead of going on for nothing. (Its
  // items stay in the ring until the caller passes them.)
  void GiveUp(std::size_t k, std::size_t j) {
    {
      std::lock_guard lock(mutex_);
      Segment& s = segments_[j];
      if (s.Cancelled || j <= chain_ || !Known(k)) return;
      s.Cancelled = true;
      s.Settled = true;
      ++counts_.given_up;
    }
    changed_.notify_all();
  }

  // Whether the next item, at `at`, starts an item of segment j, read by
  // m up to position m.At: 1 if it does, 0 if not (yet), 2 if
  // j's items will not be met, -1 when the stream has stopped.
  int Meet(std::size_t k, std::size_t j, Meeting& m, StreamPos at) {
    Reader& theirs = m.Items;
    std::uint64_t& have = m.Have;
    StreamPos& their_at = m.At;
    while (their_at < at) {
      if (theirs.Item == have) {
        std::unique_lock lock(mutex_);
        const Segment& s = segments_[j];
        changed_.wait(lock, [&] {
          return stop_ || segments_[k].Cancelled || s.Items > theirs.Item || s.Blocked ||
                 s.At == State::Done || s.At == State::Void || s.Cancelled;
        });
        if (stop_ || segments_[k].Cancelled) return -1;
        have = s.At == State::Done ? s.EndItems : s.Items;
        if (s.At == State::Void || s.Cancelled || theirs.Item == have) {
          ++counts_.absorbed;
          return 2;
        }
      }
      std::uint8_t b[2];
      their_at += theirs.Next(b);
    }
    return their_at == at ? 1 : 0;
  }

  // The item at ch.At from its match, as EncodeStream chooses it.
  void Choose(const Cursor& c, Chooser& ch, Match m) {
    const StreamPos left = size_ - ch.At;
    unsigned len = m.Len;
    if (len > left) len = static_cast<unsigned>(left);
    if (len <= MatchThreshold) {
      len = 1;
      ch.Group[0] |= ch.Mask;
      ch.Group[ch.GroupPtr++] = c.F.Window[(StartPos + ch.At) & RingMask];
    } else {
      ch.Group[ch.GroupPtr] = ReferenceLow(m.Pos);
      ch.Group[ch.GroupPtr + 1] = ReferenceHigh(m.Pos, len);
      ch.GroupPtr += 2;
    }
    ++ch.Items;
    ch.At += len;
    ch.Mask = static_cast<std::uint8_t>(ch.Mask << 1);
    if (ch.Mask == 0) {
      std::memcpy(ch.Stage + ch.Staged, ch.Group, ch.GroupPtr);
      ch.Staged += ch.GroupPtr;
      ch.StagedItems = ch.Items;
      ch.StagedAt = ch.At;
      ch.Group[0] = 0;
      ch.GroupPtr = 1;
      ch.Mask = 1;
    }
  }

  // Hands the staged groups on to the ring, waiting for room; false when
  // the stream has stopped or the segment is cancelled.
  bool Hand(unsigned t, std::size_t k, Chooser& ch) {
    Ring& ring = rings_[t];
    Segment& s = segments_[k];
    std::unique_lock lock(mutex_);
    // Only this worker moves its ring's end, so the blocks it needs stay.
    const std::size_t need = rings_.Needed(t, ch.Staged);
    auto room = [&] { return stop_ || s.Cancelled || rings_.MayMap(t, need); };
    if (!room()) {
      ++counts_.waited;
      s.Blocked = true;
      changed_.notify_all();
      changed_.wait(lock, room);
      s.Blocked = false;
    }
    if (stop_) return false;
    if (s.Cancelled) {
      Drop(k);
      return false;
    }
    rings_.Map(t, need);
    const std::uint64_t at = ring.Written;
    lock.unlock();
    for (std::size_t i = 0; i < ch.Staged;) {
      const std::size_t n = std::min(ch.Staged - i, ring.Rest(at + i));
      std::memcpy(ring.Byte(at + i), ch.Stage + i, n);
      i += n;
    }
    lock.lock();
    ring.Written = at + ch.Staged;
    s.Bytes = ring.Written;
    s.Items = ch.StagedItems;
    s.Position = ch.StagedAt;
    ch.Staged = 0;
    lock.unlock();
    changed_.notify_all();
    return true;
  }

  // Under the mutex: segment k's items are dropped. They stay in its
  // worker's ring until the caller starts on that worker's next segment in
  // the chain (and while a worker that would have met them still reads).
  void Drop(std::size_t k) { segments_[k].At = State::Void; }

  // Segment k ends: its items up to now are the chain's, which goes on with
  // segment next from its item `item`.
  bool Finish(unsigned t, std::size_t k, Chooser& ch, std::size_t next, std::uint64_t item) {
    if (ch.Mask != 1) {
      std::memcpy(ch.Stage + ch.Staged, ch.Group, ch.GroupPtr);
      ch.Staged += ch.GroupPtr;
    }
    ch.StagedItems = ch.Items;
    ch.StagedAt = ch.At;
    if (!Hand(t, k, ch)) return Quit(k);
    {
      std::lock_guard lock(mutex_);
      Segment& s = segments_[k];
      if (s.Cancelled) {
        Drop(k);
        return !stop_;
      }
      s.EndItems = ch.Items;
      s.Next = next;
      s.NextItem = item;
      s.At = State::Done;
    }
    changed_.notify_all();
    return true;
  }

  // A forest at position `from`: the stream's own start (position 0 just
  // inserted, its match in records) or, further in, the ring's bytes as
  // they are there and no tree.
  template <RandomSource Source>
  bool Begin(Cursor& c, Source& in, StreamPos from, ReadBuffer& buffer, Match* records) {
    Finder& f = c.F;
    std::memset(f.Window, FillByte, sizeof f.Window);
    f.TreeInit();
    c.Pos = from;
    c.Code = static_cast<unsigned>((StartPos + from) & RingMask);
    c.Fill = static_cast<unsigned>((StartPos + from + MaxMatch) & RingMask);
    const StreamPos lo = from + MaxMatch > WindowSize ? from + MaxMatch - WindowSize : 0;
    const StreamPos hi = std::min<StreamPos>(from + MaxMatch, size_);
    const std::uint8_t* bytes = Bytes(in, lo, static_cast<std::size_t>(hi - lo), buffer);
    if (!bytes) return false;
    for (StreamPos q = lo; q < hi; ++q)
      Store(f.Window, static_cast<unsigned>((StartPos + q) & RingMask),
            bytes[static_cast<std::size_t>(q - lo)]);
    if (from == 0) records[0] = InsertStreamStart(f);
    return true;
  }

  // The encoder's steps until position `to` has been inserted, two at a
  // time where both bytes to store exist; each match into records.
  template <RandomSource Source>
  bool Steps(Cursor& c, Source& in, StreamPos to, ReadBuffer& buffer, Match* records) {
    while (c.Pos < to) {
      const StreamPos stop = std::min<StreamPos>(to, c.Pos + (StreamPos{1} << 16));
      const StreamPos lo = c.Pos + MaxMatch, hi = std::min<StreamPos>(stop + MaxMatch, size_);
      const std::uint8_t* bytes =
          lo < hi ? Bytes(in, lo, static_cast<std::size_t>(hi - lo), buffer) : nullptr;
      if (lo < hi && !bytes) return false;
#if KOLPACK_X86_64
      if (HasLzcnt())
        StepsLzcnt(c, stop, bytes, lo, hi, records);
      else
#endif
        StepRun<false>(c, stop, bytes, lo, hi, records);
    }
    return true;
  }

#if KOLPACK_X86_64
  [[gnu::target("lzcnt"), gnu::flatten]] static void StepsLzcnt(Cursor& c, StreamPos to,
                                                                const std::uint8_t* bytes,
                                                                StreamPos lo, StreamPos hi,
                                                                Match* records) {
    StepRun<true>(c, to, bytes, lo, hi, records);
  }
#endif

  // bytes: the input's bytes lo..hi - 1, those that the steps store (the
  // input ends at hi if hi < lo + the steps).
  template <bool Lzcnt>
  static void StepRun(Cursor& c, StreamPos to, const std::uint8_t* bytes, StreamPos lo,
                      StreamPos hi, Match* records) {
    Finder& f = c.F;
    for (; c.Pos + 2 <= to && c.Pos + MaxMatch + 1 < hi; c.Pos += 2) {
      Match first;
      SlidePair<Lzcnt>(f, c.Fill, c.Code, bytes + static_cast<std::size_t>(c.Pos + MaxMatch - lo),
                       first);
      c.Fill = (c.Fill + 2) & RingMask;
      c.Code = (c.Code + 2) & RingMask;
      if (records) {
        records[(c.Pos + 1) & RecordMask] = first;
        records[(c.Pos + 2) & RecordMask] = f.LastMatch();
      }
    }
    for (; c.Pos < to; ++c.Pos) {
      f.TreeDelete(static_cast<std::uint16_t>(c.Fill));
      const StreamPos q = c.Pos + MaxMatch;
      if (q < hi) Store(f.Window, c.Fill, bytes[static_cast<std::size_t>(q - lo)]);
      c.Fill = (c.Fill + 1) & RingMask;
      c.Code = (c.Code + 1) & RingMask;
      f.TreeInsert<Lzcnt>(static_cast<std::uint16_t>(c.Code));
      if (records) records[(c.Pos + 1) & RecordMask] = f.LastMatch();
    }
  }

  unsigned threads_;
  StreamPos segment_, warmup_;
  StreamPos size_ = 0;
  // The trial of the forests' forgetting: where, whether it is made, the
  // trial forest's snapshot, whether it is there, and whether the verdict
  // is still to come (no output before it).
  StreamPos probe_at_ = 0;
  bool probing_ = false, probed_ = false, pending_ = false;
  std::unique_ptr<Snapshot> probe_;
  std::vector<Segment> segments_;
  std::size_t waiting_ = 0;                        // no segment before it is still to begin
  std::size_t chain_ = 0;                          // the segment whose items the caller takes
  RingPool rings_;                                 // under the mutex, but for the bytes handed on
  std::vector<std::unique_ptr<Snapshot[]>> kept_;  // two sets per worker
  std::vector<std::thread> workers_;
  Counts counts_;
  Status failed_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
};

}  // namespace kolpack
