// SPDX-License-Identifier: MIT
// Byte-exact vectors of the token stream: what the encoder writes for
// known inputs, what the decoder makes of hand-made streams, and the splay
// behaviour that shows in the bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_util.hpp"

namespace kolpack::test {
namespace {

// Holds Encode and Decode to fixed bytes. The first table runs both ways: each input must give
// exactly the listed hex, and that hex must give the input back. The later tests pin sizes, a
// checksum and the splay count, then change the splay depth to show that it alters the stream but
// not the decoded result. The last table feeds the decoder alone, with streams that end early or
// refer to unusual places.
Bytes Repeat(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

struct Vector {
  const char* name;
  Bytes input;
  const char* stream;
};

class EncoderVectors : public ::testing::TestWithParam<Vector> {};

TEST_P(EncoderVectors, EncodesAndDecodesExactly) {
  const Vector& v = GetParam();
  Bytes expected = FromHex(v.stream);
  EXPECT_EQ(ToHex(Encode(v.input)), ToHex(expected));
  EXPECT_EQ(Decode(expected), v.input);
}

// A flag byte leads up to eight items, lowest bit first: 1 is a literal, 0 a two-byte reference
// holding the position's low byte, then its top four bits above the length less 3. DC F0 is thus
// position 0xFDC, length 3. After eight items a new flag byte is written even if nothing follows,
// hence the closing 00 of A_to_H.
INSTANTIATE_TEST_SUITE_P(
    Known, EncoderVectors,
    ::testing::Values(Vector{"empty", {}, ""}, Vector{"A", FromText("A"), "01 41"},
                      Vector{"A_to_H", FromText("ABCDEFGH"), "FF 41 42 43 44 45 46 47 48 00"},
                      Vector{"A_to_I", FromText("ABCDEFGHI"), "FF 41 42 43 44 45 46 47 48 01 49"},
                      Vector{"A_to_P", FromText("ABCDEFGHIJKLMNOP"),
                             "FF 41 42 43 44 45 46 47 48 FF 49 4A 4B 4C 4D 4E 4F 50 00"},
                      Vector{"a_to_g_twice", FromText("abcdefgabcdefg"),
                             "7F 61 62 63 64 65 66 67 EE F4 00"},
                      Vector{"abc_four_times", FromText("abcabcabcabc"), "07 61 62 63 EE F6"},
                      Vector{"spaces_3", Repeat(0x20, 3), "00 DC F0"},
                      Vector{"spaces_18", Repeat(0x20, 18), "00 DC FF"},
                      Vector{"spaces_19", Repeat(0x20, 19), "02 DC FF 20"},
                      Vector{"spaces_20", Repeat(0x20, 20), "06 DC FF 20 20"},
                      Vector{"aaa", FromText("aaa"), "07 61 61 61"},
                      Vector{"aaaa", FromText("aaaa"), "01 61 EE F0"},
                      Vector{"a_20", Repeat('a', 20), "05 61 EE FF 61"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Encoder, ThousandBytesOfOneLetter) {
  Bytes stream = Encode(Repeat('a', 1000));
  // One literal, 55 references of 18 bytes and one of 9 are 57 items: 1 + 56 * 2 bytes plus 8 flag
  // bytes give 121. Stopping here on a mismatch also keeps the iterator arithmetic below in range.
  ASSERT_EQ(stream.size(), 121u);
  Bytes head(stream.begin(), stream.begin() + 19);
  Bytes tail(stream.end() - 3, stream.end());
  EXPECT_EQ(ToHex(head), "01 61 EE FF 00 0F 12 0F 24 0F 36 0F 48 0F 5A 0F 00 6C 0F");
  // Position 0x3C4 (964) is the last with eighteen letters from it onward, so it is the top node;
  // later positions match the same 9 bytes but lie deeper.
  EXPECT_EQ(ToHex(tail), "00 C4 36");
  EXPECT_EQ(Decode(stream), Repeat('a', 1000));
}

TEST(Encoder, NumbersInputIsSplayedExactly) {
  auto state = std::make_unique<EncoderState>();
  Bytes input = NumbersInput();
  ASSERT_EQ(input.size(), 18000u);
  Bytes stream = Encode(input, *state);
  EXPECT_EQ(stream.size(), 9732u);
  EXPECT_EQ(Crc32(stream), 0x17B858F4u);
  EXPECT_EQ(state->Forest.stats.splays, 230u);
  EXPECT_EQ(Decode(stream), input);
}

TEST(Encoder, OtherSplayDepthsGiveOtherBytes) {
  Bytes input = NumbersInput();
  Bytes exact = Encode(input);
  // 0xFFFF amounts to no splaying, as a ring of 4096 positions cannot hold so deep a tree.
  for (std::uint16_t depth : {29, 31, 0xFFFF}) {
    auto state = std::make_unique<EncoderState>();
    state->Forest.tuning.splay_at = depth;
    Bytes other = Encode(input, *state);
    EXPECT_NE(other, exact) << "splay depth " << depth;
    EXPECT_EQ(Decode(other), input) << "splay depth " << depth;
  }
}

struct Stream {
  const char* name;
  const char* stream;
  Bytes output;
};

class DecoderVectors : public ::testing::TestWithParam<Stream> {};

TEST_P(DecoderVectors, Decodes) {
  EXPECT_EQ(ToHex(Decode(FromHex(GetParam().stream))), ToHex(GetParam().output));
}

Bytes Letters(const char* text) { return FromText(text); }

// The ring starts as spaces and writing starts at 0xFEE, so references to unwritten places yield
// spaces. In wrap_around_ring eighteen letters fill 0xFEE to 0xFFF; FE F1 then copies Q and R from
// 0xFFE and 0xFFF and goes on at 0, where the copy itself has just put them.
INSTANTIATE_TEST_SUITE_P(
    HandMade, DecoderVectors,
    ::testing::Values(
        Stream{"nothing", "", {}}, Stream{"lone_flag_byte", "00", {}},
        Stream{"literal_flag_without_byte", "01", {}},
        Stream{"flag_announces_more_than_follows", "FF 41", Letters("A")},
        Stream{"cut_after_first_reference_byte", "01 41 EE", Letters("A")},
        Stream{"cut_between_reference_bytes_at_start", "00 EE", {}},
        Stream{"self_overlapping_reference", "07 61 62 63 EE F6", Letters("abcabcabcabc")},
        Stream{"run_of_one_byte", "01 78 EE FF", Repeat(0x78, 19)},
        Stream{"position_zero_at_start", "00 00 0F", Repeat(0x20, 18)},
        Stream{"initial_spaces", "00 DC F0", Repeat(0x20, 3)},
        Stream{"write_position_itself", "00 EE F0", Repeat(0x20, 3)},
        Stream{"ahead_of_write_position", "01 41 EF F0", FromText("A   ")},
        Stream{"wrap_around_ring",
               "FF 41 42 43 44 45 46 47 48 FF 49 4A 4B 4C 4D 4E 4F 50 03 51 52 FE F1",
               Letters("ABCDEFGHIJKLMNOPQRQRQR")},
        Stream{"eight_longest_references", "00 00 0F 00 0F 00 0F 00 0F 00 0F 00 0F 00 0F 00 0F",
               Repeat(0x20, 144)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kolpack::test
