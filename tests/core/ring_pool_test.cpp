// SPDX-License-Identifier: MIT
// The pool of blocks that the segment encoder's rings take from: a ring
// grows past its share while the others do not need theirs, never into
// what another still lacks of its kept half, and gives back only blocks
// wholly read and read by no one else; bytes written across block edges
// read back the same, also in blocks that another ring used before.
#include "ring_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kolpack::test {
namespace {

constexpr std::size_t Share = 64 * 1024;  // 32 blocks of 2 KiB
constexpr std::size_t Block = Share / RingPool::ShareBlocks;

// Grows ring t by n bytes, as a worker hands them on: false when the pool
// says wait.
bool Grow(RingPool& pool, unsigned t, std::size_t n) {
  const std::size_t need = pool.Needed(t, n);
  if (!pool.MayMap(t, need)) return false;
  pool.Map(t, need);
  pool[t].Written += n;
  return true;
}

TEST(RingPool, ARingGrowsPastItsShareButNotIntoAnotherOnesKeptHalf) {
  RingPool pool;
  pool.Reset(3, Share);
  EXPECT_EQ(pool.FreeBlocks(), 96u);
  // Ring 0 alone: everything but the kept halves of rings 1 and 2.
  unsigned grown = 0;
  while (Grow(pool, 0, Block)) ++grown;
  EXPECT_EQ(grown, 96u - 2 * RingPool::KeptBlocks);
  EXPECT_EQ(pool[0].Held(), grown);
  // Ring 1 still reaches its kept half, block by block and at once.
  EXPECT_TRUE(Grow(pool, 1, Block));
  EXPECT_TRUE(Grow(pool, 1, (RingPool::KeptBlocks - 1) * Block));
  EXPECT_FALSE(Grow(pool, 1, 1));
  EXPECT_FALSE(Grow(pool, 0, 1));
  // Ring 2's half is still there for it, and nothing beyond.
  EXPECT_TRUE(Grow(pool, 2, RingPool::KeptBlocks * Block));
  EXPECT_FALSE(Grow(pool, 2, 1));
  EXPECT_EQ(pool.FreeBlocks(), 0u);
  // A byte more in a block already mapped needs none.
  pool[2].Written -= 1;
  EXPECT_EQ(pool.Needed(2, 1), 0u);
  EXPECT_TRUE(Grow(pool, 2, 1));
}

TEST(RingPool, OnlyBlocksWhollyReadGoBack) {
  RingPool pool;
  pool.Reset(2, Share);
  ASSERT_TRUE(Grow(pool, 0, 5 * Block / 2));  // three blocks, the last half full
  EXPECT_EQ(pool[0].Held(), 3u);
  pool.GiveBack(0, Block - 1);
  EXPECT_EQ(pool[0].Held(), 3u);
  pool.GiveBack(0, 2 * Block);
  EXPECT_EQ(pool[0].Held(), 1u);
  // Read never moves back, nor past what was written.
  pool.GiveBack(0, Block);
  EXPECT_EQ(pool[0].Read, 2 * Block);
  pool.GiveBack(0, 100 * Block);
  EXPECT_EQ(pool[0].Read, 5 * Block / 2);
  EXPECT_EQ(pool[0].Held(), 1u);  // the block being filled stays
  EXPECT_EQ(pool.FreeBlocks(), 64u - 1);
}

// A worker that meets another segment's items reads them outside any lock:
// none of the blocks it reads goes back, however far the ring's own reader
// has gone, until it lets go; blocks before its start still do.
TEST(RingPool, APinnedReaderKeepsItsBlocksUntilItLetsGo) {
  RingPool pool;
  pool.Reset(3, Share);
  ASSERT_TRUE(Grow(pool, 0, 10 * Block));
  pool.Pin(1, 0, 4 * Block + 100);  // worker 1 reads ring 0 from there
  pool.Pin(2, 0, 6 * Block);        // and worker 2 from further on
  pool.GiveBack(0, 10 * Block);
  EXPECT_EQ(pool[0].Held(), 6u);
  EXPECT_EQ(pool[0].Read, 10 * Block);
  // Worker 1 turns to ring 2: what only it kept goes.
  pool.Pin(1, 2, 0);
  EXPECT_EQ(pool[0].Held(), 4u);
  pool.Unpin(2);
  EXPECT_EQ(pool[0].Held(), 0u);
  EXPECT_EQ(pool.FreeBlocks(), 96u);
}

TEST(RingPool, BytesAcrossBlockEdgesReadBackInBlocksUsedBefore) {
  RingPool pool;
  pool.Reset(2, Share);
  auto write = [&](unsigned t, std::size_t n, std::uint8_t seed) {
    RingPool::Ring& r = pool[t];
    const std::uint64_t at = r.Written;
    ASSERT_TRUE(Grow(pool, t, n));
    for (std::size_t i = 0; i < n;) {
      const std::size_t run = std::min(n - i, r.Rest(at + i));
      for (std::size_t j = 0; j < run; ++j)
        r.Byte(at + i + j)[0] = static_cast<std::uint8_t>(seed + i + j);
      i += run;
    }
  };
  auto check = [&](unsigned t, std::uint64_t from, std::size_t n, std::uint8_t seed) {
    for (std::size_t i = 0; i < n; ++i)
      if (*pool[t].Byte(from + i) != static_cast<std::uint8_t>(seed + i)) {
        ADD_FAILURE() << "ring " << t << ", byte " << from + i;
        return;
      }
  };
  // Ring 0 fills and frees most of the pool again and again, so that its
  // blocks come round; ring 1 then takes blocks ring 0 used.
  std::uint64_t at = 0;
  for (int round = 0; round < 5; ++round) {
    write(0, 40 * Block + 777, static_cast<std::uint8_t>(round));
    check(0, at, 40 * Block + 777, static_cast<std::uint8_t>(round));
    at += 40 * Block + 777;
    pool.GiveBack(0, at);
  }
  write(1, 30 * Block + 5, 9);
  write(0, 3 * Block, 200);
  check(1, 0, 30 * Block + 5, 9);
  check(0, at, 3 * Block, 200);
}

}  // namespace
}  // namespace kolpack::test
