// Writes the seed corpora of the fuzz targets, made from the known vectors:
//   <dir>/decoder       token streams of the format's worked examples
//   <dir>/roundtrip     the inputs behind them, and a few longer ones
//   <dir>/match_finder  the same inputs as encoder slides, and trees of
//                       strings deep enough to be splayed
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
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

const char* const Streams[] = {
    "01 41", "FF 41 42 43 44 45 46 47 48 00", "FF 41 42 43 44 45 46 47 48 01 49",
    "7F 61 62 63 64 65 66 67 EE F4 00", "07 61 62 63 EE F6", "00 DC F0", "00 DC FF", "02 DC FF 20",
    "06 DC FF 20 20", "07 61 61 61", "01 61 EE F0", "05 61 EE FF 61", "01 78 EE FF", "00 00 0F",
    "00 EE F0", "01 41 EF F0", "01 41 EE",
    "FF 41 42 43 44 45 46 47 48 FF 49 4A 4B 4C 4D 4E 4F 50 03 51 52 FE F1",
    "00 00 0F 00 0F 00 0F 00 0F 00 0F 00 0F 00 0F 00 0F"};

std::vector<Bytes> Inputs() {
  std::vector<Bytes> inputs = {
      Text("A"), Text("ABCDEFGH"), Text("ABCDEFGHI"), Text("ABCDEFGHIJKLMNOP"), Text("abcdefgabcdefg"),
      Text("abcabcabcabc"), Bytes(3, 0x20), Bytes(18, 0x20), Bytes(19, 0x20), Bytes(20, 0x20),
      Text("aaa"), Text("aaaa"), Bytes(20, 'a'), Bytes(1000, 'a')};
  // The start of the numbers 0, 1, 2, ... in five digits and a space each:
  // it makes deep insertions that are splayed.
  Bytes numbers;
  for (int n = 0; n < 200; ++n) {
    char word[8];
    std::snprintf(word, sizeof word, "%05d ", n);
    numbers.insert(numbers.end(), word, word + 6);
  }
  inputs.push_back(numbers);
  return inputs;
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
  for (std::size_t i = 0; i < order.size(); ++i) Op(ops, 14, 100 + 20 * static_cast<unsigned>(i), order[i]);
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
    for (std::size_t i = pass; i < order.size(); i += 3) Op(ops, 12, 100 + 20 * static_cast<unsigned>(i), 0);
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s output-folder\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  int n = 0;
  for (const char* s : Streams) Write(root / "decoder", "vector" + std::to_string(n++), Hex(s));
  n = 0;
  for (const Bytes& input : Inputs()) {
    Write(root / "roundtrip", "input" + std::to_string(n), input);
    Bytes ops;
    for (std::uint8_t b : input) Op(ops, 0, 0, b);
    Write(root / "match_finder", "slides" + std::to_string(n++), ops);
  }
  const char* shapes[] = {"rising", "falling", "zigzag", "zagzig"};
  for (int shape = 0; shape < 4; ++shape) Write(root / "match_finder", shapes[shape], Strings(Order(shape)));
  Write(root / "match_finder", "dismantle", Dismantle());
  return 0;
}
