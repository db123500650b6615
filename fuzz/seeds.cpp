// SPDX-License-Identifier: MIT
// Writes the seed corpora of the fuzz targets, made from the known vectors:
//   <dir>/decoder       token streams of the format's worked examples and
//                       a long one of many output blocks
//   <dir>/roundtrip     the inputs behind them, and a few longer ones
//   <dir>/cpp_api, <dir>/streaming, <dir>/file_pass
//                       all of these behind the settings of those targets
//   <dir>/match_finder  the same inputs as encoder slides, and trees of
//                       strings deep enough to be splayed
//   <dir>/threaded_encoder, <dir>/segment_encoder
//                       the round trip's inputs behind settings of threads
//                       and block sizes, segments or splay depths
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

Bytes Hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

void Write(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

const char* const Streams[] = {
    "01 41",
    "FF 41 42 43 44 45 46 47 48 00",
    "FF 41 42 43 44 45 46 47 48 01 49",
    "7F 61 62 63 64 65 66 67 EE F4 00",
    "07 61 62 63 EE F6",
    "00 DC F0",
    "00 DC FF",
    "02 DC FF 20",
    "06 DC FF 20 20",
    "07 61 61 61",
    "01 61 EE F0",
    "05 61 EE FF 61",
    "01 78 EE FF",
    "00 00 0F",
    "00 EE F0",
    "01 41 EF F0",
    "01 41 EE",
    "FF 41 42 43 44 45 46 47 48 FF 49 4A 4B 4C 4D 4E 4F 50 03 51 52 FE F1",
    "00 00 0F 00 0F 00 0F 00 0F 00 0F 00 0F 00 0F 00 0F"};

std::vector<Bytes> Inputs() {
  std::vector<Bytes> inputs = {Text("A"),
                               Text("ABCDEFGH"),
                               Text("ABCDEFGHI"),
                               Text("ABCDEFGHIJKLMNOP"),
                               Text("abcdefgabcdefg"),
                               Text("abcabcabcabc"),
                               Bytes(3, 0x20),
                               Bytes(18, 0x20),
                               Bytes(19, 0x20),
                               Bytes(20, 0x20),
                               Text("aaa"),
                               Text("aaaa"),
                               Bytes(20, 'a'),
                               Bytes(1000, 'a')};
  // The numbers 0 to 2999 in five digits and a space each: deep insertions
  // that are splayed, and a stream of several output blocks.
  Bytes numbers;
  for (int n = 0; n < 3000; ++n) {
    char word[8];
    std::snprintf(word, sizeof word, "%05d ", n);
    numbers.insert(numbers.end(), word, word + 6);
  }
  inputs.push_back(numbers);
  return inputs;
}

// Flag bytes and references of every length to positions spread over the
// ring: a stream that restores to some 40 KB, several output blocks, with
// block copies and byte-by-byte copies alike.
Bytes LongStream() {
  Bytes out;
  std::uint32_t state = 1;
  for (int group = 0; group < 400; ++group) {
    state = state * 1103515245u + 12345u;
    out.push_back(static_cast<std::uint8_t>(state >> 24 & 0x11));
    for (int item = 0; item < 8; ++item) {
      state = state * 1103515245u + 12345u;
      out.push_back(static_cast<std::uint8_t>(state >> 16));
      out.push_back(static_cast<std::uint8_t>(state >> 8));
    }
  }
  return out;
}

// Match finder operations (see match_finder_fuzz.cpp): kind, position, byte.
void Op(Bytes& ops, unsigned kind, unsigned pos, std::uint8_t byte) {
  ops.push_back(static_cast<std::uint8_t>(kind << 4 | (pos >> 8 & 0x0F)));
  ops.push_back(static_cast<std::uint8_t>(pos & 0xFF));
  ops.push_back(byte);
}

// Strings of one leading byte whose byte 1 follows `order`, 20 positions
// apart, each inserted as it is made (kind 14).
Bytes Strings(const std::vector<std::uint8_t>& order) {
  Bytes ops;
  for (std::size_t i = 0; i < order.size(); ++i)
    Op(ops, 14, 100 + 20 * static_cast<unsigned>(i), order[i]);
  return ops;
}

// Thirty-one strings rising, falling, or closing in from both sides: the
// 30th lands at depth 30 and is splayed by zig-zig or by zig-zag steps.
std::vector<std::uint8_t> Order(int shape) {
  std::vector<std::uint8_t> order;
  for (int i = 0; i < 31; ++i) {
    if (shape == 0) order.push_back(static_cast<std::uint8_t>(0x41 + i));
    if (shape == 1) order.push_back(static_cast<std::uint8_t>(0x7A - i));
    if (shape == 2) order.push_back(static_cast<std::uint8_t>(i % 2 ? 0xF0 - i / 2 : 0x10 + i / 2));
    if (shape == 3) order.push_back(static_cast<std::uint8_t>(i % 2 ? 0x10 + i / 2 : 0xF0 - i / 2));
  }
  return order;
}

// A deep tree taken apart again: every third node, then the rest, so that
// removals meet nodes with none, one and two children.
Bytes Dismantle() {
  std::vector<std::uint8_t> order = Order(2);
  Bytes ops = Strings(order);
  for (int pass = 0; pass < 3; ++pass)
    for (std::size_t i = pass; i < order.size(); i += 3)
      Op(ops, 12, 100 + 20 * static_cast<unsigned>(i), 0);
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s output-folder\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<Bytes> streams;
  for (const char* s : Streams) streams.push_back(Hex(s));
  streams.push_back(LongStream());
  std::vector<Bytes> inputs = Inputs();

  // The whole-operation targets take settings in front of the data: one
  // byte for the C++ interface and the streaming objects, three (pack or
  // unpack first) for the pass.
  auto with = [](Bytes front, const Bytes& data) {
    front.insert(front.end(), data.begin(), data.end());
    return front;
  };
  for (std::size_t i = 0; i < streams.size(); ++i) {
    const std::string name = "stream" + std::to_string(i);
    Write(root / "decoder", name, streams[i]);
    Write(root / "cpp_api", name, with({static_cast<std::uint8_t>(i)}, streams[i]));
    Write(root / "streaming", name, with({static_cast<std::uint8_t>(i)}, streams[i]));
    Write(root / "file_pass", name,
          with({static_cast<std::uint8_t>(2 * i), 7, static_cast<std::uint8_t>(i)}, streams[i]));
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string name = "input" + std::to_string(i);
    Write(root / "roundtrip", name, inputs[i]);
    Write(root / "cpp_api", name, with({static_cast<std::uint8_t>(i)}, inputs[i]));
    Write(root / "streaming", name, with({static_cast<std::uint8_t>(i)}, inputs[i]));
    Write(root / "file_pass", name,
          with({static_cast<std::uint8_t>(2 * i + 1), 9, static_cast<std::uint8_t>(i)}, inputs[i]));
    Bytes ops;
    for (std::uint8_t b : inputs[i]) Op(ops, 0, 0, b);
    Write(root / "match_finder", "slides" + std::to_string(i), ops);
    const auto n = static_cast<std::uint8_t>(i);
    Write(
        root / "threaded_encoder", name,
        with({n, static_cast<std::uint8_t>(n * 3), static_cast<std::uint8_t>(n * 50)}, inputs[i]));
    Write(root / "segment_encoder", name,
          with({static_cast<std::uint8_t>(n * 37), static_cast<std::uint8_t>(n * 11 + 5),
                static_cast<std::uint8_t>(n * 29), static_cast<std::uint8_t>(n * 7 + 3)},
               inputs[i]));
  }
  const char* shapes[] = {"rising", "falling", "zigzag", "zagzig"};
  for (int shape = 0; shape < 4; ++shape)
    Write(root / "match_finder", shapes[shape], Strings(Order(shape)));
  Write(root / "match_finder", "dismantle", Dismantle());
  return 0;
}
