// SPDX-License-Identifier: MIT
// The rings through which the segment encoder's workers hand their items
// on, and the one pool of blocks that they all take from.
//
// Each ring is a stream of bytes, Written of them handed on and Read of them
// no longer needed; its bytes [Freed, Mapped) lie in blocks of the pool. A
// ring takes blocks as it grows and gives back those wholly read, so a
// worker whose items wait long (the segments before are not coded yet, or
// the data hardly compresses) holds blocks that others do not need. Each
// ring has a share of the pool, ShareBlocks blocks, and half of it is kept
// for that ring alone: what is free always covers the blocks that each
// ring still lacks of its kept half. So a ring can always grow to its kept
// half, and any ring to ShareBlocks * (rings + 1) / 2 blocks at least.
//
// A ring's bytes are read by the caller, which gives them back as it goes,
// and by a worker that meets a segment's items, outside any lock: such a
// reader pins the ring from where it starts reading, and no block from
// there on goes back to the pool until it lets go.
//
// Nothing here is synchronised: the encoder calls it under its mutex, but
// for the bytes of a ring, which its writer fills outside the mutex and
// then hands on, and readers read once handed on.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kolpack {

class RingPool {
 public:
  static constexpr unsigned ShareBlocks = 32, KeptBlocks = 16;
  // The bytes of a share of `share` bytes kept for its ring alone.
  static constexpr std::size_t Kept(std::size_t share) { return share / ShareBlocks * KeptBlocks; }

  // The block of byte b is at Map[(b >> Shift) & MapMask]. A ring never
  // holds more blocks than the pool has, so no two of its blocks share a
  // slot of Map.
  struct Ring {
    std::uint8_t* Pool = nullptr;
    unsigned Shift = 0;
    std::size_t MapMask = 0;
    std::unique_ptr<std::uint32_t[]> Map;
    std::uint64_t Written = 0, Read = 0;
    std::uint64_t Mapped = 0, Freed = 0;

    std::uint8_t* Byte(std::uint64_t b) const {
      const std::size_t block = Map[(b >> Shift) & MapMask];
      return Pool + (block << Shift) + static_cast<std::size_t>(b & BlockMask());
    }
    // The bytes from b to the end of its block.
    std::size_t Rest(std::uint64_t b) const {
      return (std::size_t{1} << Shift) - static_cast<std::size_t>(b & BlockMask());
    }
    std::size_t Held() const { return static_cast<std::size_t>((Mapped - Freed) >> Shift); }
    std::uint64_t BlockMask() const { return (std::uint64_t{1} << Shift) - 1; }
  };

  // `rings` empty rings, each with a share of `share` bytes, a power of
  // two of ShareBlocks bytes or more.
  void Reset(unsigned rings, std::size_t share) {
    shift_ = static_cast<unsigned>(std::countr_zero(share / ShareBlocks));
    const std::size_t blocks = std::size_t{ShareBlocks} * rings;
    if (!bytes_ || size_ != share * rings) {
      bytes_.reset(new std::uint8_t[share * rings]);
      size_ = share * rings;
    }
    // Given back last, taken first: blocks used once are used again, so
    // fewer of the pool's pages are ever touched.
    free_.resize(blocks);
    for (std::size_t b = 0; b < blocks; ++b) free_[b] = static_cast<std::uint32_t>(blocks - 1 - b);
    rings_.resize(rings);
    pins_.assign(rings, Reading{});
    // Every slot names a block of the pool, also one not mapped yet.
    const std::size_t map = std::bit_ceil(blocks + 1);
    for (Ring& r : rings_) {
      if (!r.Map || r.MapMask + 1 != map) r.Map.reset(new std::uint32_t[map]);
      std::fill(r.Map.get(), r.Map.get() + map, 0);
      r.Pool = bytes_.get();
      r.Shift = shift_;
      r.MapMask = map - 1;
      r.Written = r.Read = r.Mapped = r.Freed = 0;
    }
  }

  void Release() {
    rings_.clear();
    pins_.clear();
    free_.clear();
    bytes_.reset();
    size_ = 0;
  }

  Ring& operator[](std::size_t t) { return rings_[t]; }
  std::size_t FreeBlocks() const { return free_.size(); }

  // The blocks that n more bytes of ring t need.
  std::size_t Needed(std::size_t t, std::size_t n) const {
    const Ring& r = rings_[t];
    const std::uint64_t end = r.Written + n;
    return end > r.Mapped ? static_cast<std::size_t>((end - r.Mapped + r.BlockMask()) >> shift_)
                          : 0;
  }

  // Whether ring t may take `need` more blocks: the free ones that are left
  // must still cover what every ring lacks of its kept half.
  bool MayMap(std::size_t t, std::size_t need) const {
    if (need > free_.size()) return false;
    std::size_t owed = 0;
    for (std::size_t w = 0; w < rings_.size(); ++w) {
      const std::size_t held = rings_[w].Held() + (w == t ? need : 0);
      owed += KeptBlocks - std::min<std::size_t>(KeptBlocks, held);
    }
    return free_.size() - need >= owed;
  }

  // `need` blocks go to the end of ring t (MayMap said yes).
  void Map(std::size_t t, std::size_t need) {
    Ring& r = rings_[t];
    for (; need > 0; --need) {
      r.Map[(r.Mapped >> shift_) & r.MapMask] = free_.back();
      free_.pop_back();
      r.Mapped += std::uint64_t{1} << shift_;
    }
  }

  // Ring t's bytes before `read` are no longer needed (Read never moves
  // back), and its blocks wholly before them go back to the pool, but for
  // those pinned.
  void GiveBack(std::size_t t, std::uint64_t read) {
    Ring& r = rings_[t];
    r.Read = std::max(r.Read, std::min(read, r.Written));
    Collect(t);
  }

  // `reader` (one of the rings' workers) reads ring t from byte `from` on,
  // and no more the ring that it pinned before.
  void Pin(std::size_t reader, std::size_t t, std::uint64_t from) {
    const Reading old = pins_[reader];
    pins_[reader] = {t, from};
    if (old.ring != None) Collect(old.ring);
  }
  void Unpin(std::size_t reader) { Pin(reader, None, 0); }

 private:
  static constexpr std::size_t None = SIZE_MAX;
  struct Reading {
    std::size_t ring = None;
    std::uint64_t from = 0;
  };

  void Collect(std::size_t t) {
    Ring& r = rings_[t];
    std::uint64_t floor = r.Read;
    for (const Reading& p : pins_)
      if (p.ring == t) floor = std::min(floor, p.from);
    const std::uint64_t block = std::uint64_t{1} << shift_;
    for (; r.Freed + block <= floor; r.Freed += block)
      free_.push_back(r.Map[(r.Freed >> shift_) & r.MapMask]);
  }

  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
  unsigned shift_ = 0;
  std::vector<std::uint32_t> free_;
  std::vector<Ring> rings_;
  std::vector<Reading> pins_;  // one a reader
};

}  // namespace kolpack
