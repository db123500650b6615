// SPDX-License-Identifier: MIT
// Files across the 4 GiB boundary, through the exports on real files: a
// compressed file that expands past 2^32 bytes, and an input of more than
// 2^32 bytes that is compressed. Nothing of that size is held in memory:
// files are written and digested a block at a time.
//
// The data is a pattern of 223 distinct bytes repeated. Its encoding is
// known exactly and is cheap to find: after the first 223 literals every
// position meets its identical string at the top of its tree, so the
// stream is references of length 18 to the position 223 back. The same
// stream generator therefore gives the file to unpack and the bytes that
// packing must write.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kolpack/kolpack.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t Period = 223;  // the bytes 0x21..0xFF, no space among them
constexpr std::uint64_t References = ((std::uint64_t{1} << 32) - Period) / 18 + 4001;
constexpr std::uint64_t DataSize = Period + 18 * References;  // 2^32 + 72,000 or so
static_assert(DataSize > (std::uint64_t{1} << 32));

// A streamed 64-bit digest that depends on every byte and its place.
class Digest {
 public:
  void Update(const std::uint8_t* data, std::size_t size) {
    total_ += size;
    while (size > 0 && carried_ > 0) Take(*data++), --size;
    for (; size >= 8; data += 8, size -= 8) {
      std::uint64_t word;
      std::memcpy(&word, data, 8);
      Mix(word);
    }
    while (size > 0) Take(*data++), --size;
  }
  std::uint64_t Value() const {
    std::uint64_t h = state_ ^ (total_ * 0x9E3779B97F4A7C15u);
    for (unsigned i = 0; i < carried_; ++i) h = (h ^ carry_[i]) * 0x100000001B3u;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDu;
    return h ^ (h >> 33);
  }

 private:
  void Mix(std::uint64_t word) {
    state_ += word * 0xC2B2AE3D27D4EB4Fu;
    state_ = (state_ << 31 | state_ >> 33) * 0x9E3779B185EBCA87u;
  }
  void Take(std::uint8_t byte) {
    carry_[carried_++] = byte;
    if (carried_ == 8) {
      std::uint64_t word;
      std::memcpy(&word, carry_, 8);
      Mix(word);
      carried_ = 0;
    }
  }
  std::uint64_t state_ = 0x27D4EB2F165667C5u;
  std::uint64_t total_ = 0;
  std::uint8_t carry_[8] = {};
  unsigned carried_ = 0;
};

// Hands `emit` the file of the pattern, a block at a time.
void Pattern(const std::function<void(const Bytes&)>& emit) {
  Bytes block(Period * 16384);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<std::uint8_t>(0x21 + i % Period);
  std::uint64_t left = DataSize;
  for (; left >= block.size(); left -= block.size()) emit(block);
  block.resize(left);
  emit(block);
}

// Hands `emit` the compressed file of the pattern: the signature, the
// 223 literals, then the references, eight items to a flag byte, and the
// lone flag byte when the items fill their last group.
void PackedPattern(const std::function<void(const Bytes&)>& emit) {
  Bytes out = {'Z', 'E', 'V', 'L', 'Z', 'S', 'S', '1'};
  std::uint8_t group[17];
  unsigned used = 1, items = 0;
  auto item = [&](bool literal, std::uint8_t a, std::uint8_t b) {
    if (literal) group[0] |= static_cast<std::uint8_t>(1u << items);
    group[used++] = a;
    if (!literal) group[used++] = b;
    if (++items == 8) {
      out.insert(out.end(), group, group + used);
      if (out.size() >= (1u << 20)) emit(out), out.clear();
      group[0] = 0, used = 1, items = 0;
    }
  };
  group[0] = 0;
  for (unsigned i = 0; i < Period; ++i) item(true, static_cast<std::uint8_t>(0x21 + i), 0);
  unsigned write = (4078 + Period) & 0xFFF;
  for (std::uint64_t j = 0; j < References; ++j) {
    unsigned position = (write - Period) & 0xFFF;
    item(false, static_cast<std::uint8_t>(position & 0xFF),
         static_cast<std::uint8_t>(((position >> 4) & 0xF0) | 15));
    write = (write + 18) & 0xFFF;
  }
  out.insert(out.end(), group, group + used);
  emit(out);
}

struct Summary {
  std::uint64_t size = 0;
  std::uint64_t digest = 0;
};

Summary Generate(void (*generator)(const std::function<void(const Bytes&)>&),
                 const fs::path* file) {
  Digest digest;
  Summary s;
  std::FILE* f = file ? std::fopen(file->string().c_str(), "wb") : nullptr;
  if (file && !f) throw std::runtime_error("cannot create " + file->string());
  generator([&](const Bytes& block) {
    digest.Update(block.data(), block.size());
    s.size += block.size();
    if (f && std::fwrite(block.data(), 1, block.size(), f) != block.size())
      throw std::runtime_error("cannot write " + file->string());
  });
  if (f && std::fclose(f) != 0) throw std::runtime_error("cannot write " + file->string());
  s.digest = digest.Value();
  return s;
}

Summary Read(const fs::path& file) {
  std::FILE* f = std::fopen(file.string().c_str(), "rb");
  if (!f) throw std::runtime_error("cannot read " + file.string());
  Digest digest;
  Summary s;
  Bytes block(1 << 20);
  while (std::size_t n = std::fread(block.data(), 1, block.size(), f)) {
    digest.Update(block.data(), n);
    s.size += n;
  }
  std::fclose(f);
  s.digest = digest.Value();
  return s;
}

// A scratch folder in the working directory, removed with all it holds.
class LargeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = "large-XXXXXX";
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    dir_ = fs::absolute(name);
    const std::uint64_t needed = DataSize + DataSize / 8 + (std::uint64_t{256} << 20);
    const std::uint64_t available = fs::space(dir_).available;
    if (available < needed)
      GTEST_SKIP() << "needs " << (needed >> 20) << " MiB of free disk in " << dir_ << ", has "
                   << (available >> 20) << " MiB";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(LargeFiles, UnpacksPastFourGiB) {
  const fs::path packed = dir_ / "pattern.kol", restored = dir_ / "pattern";
  Generate(PackedPattern, &packed);
  const Summary expected = Generate(Pattern, nullptr);
  ASSERT_EQ(expected.size, DataSize);

  ASSERT_EQ(LZSSUNPACKFILE(packed.string().c_str(), restored.string().c_str()), 0);
  const Summary got = Read(restored);
  EXPECT_EQ(got.size, DataSize);
  EXPECT_EQ(got.digest, expected.digest);
}

TEST_F(LargeFiles, PacksPastFourGiB) {
  const fs::path input = dir_ / "pattern", packed = dir_ / "pattern.kol";
  ASSERT_EQ(Generate(Pattern, &input).size, DataSize);
  const Summary expected = Generate(PackedPattern, nullptr);

  ASSERT_EQ(LZSSPACKFILE(input.string().c_str(), packed.string().c_str()), 0);
  const Summary got = Read(packed);
  EXPECT_EQ(got.size, expected.size);
  EXPECT_EQ(got.digest, expected.digest);
}

}  // namespace
