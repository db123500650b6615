// SPDX-License-Identifier: MIT
// The C++ interface in one process against zlib and LZ4's library, on the
// same bytes in memory: kolpack::compress and decompress over spans (alone
// and with four worker threads, and the vector, streaming and callback
// forms), compress2 at level 6 and uncompress,
// LZ4_compress_default and LZ4_decompress_safe. Every coder runs once per
// round, in turn, so that they share the machine's state; the medians of the
// rounds and each time over kolpack's are printed, as a table and, with
// --json, as one JSON object per line for compare.py.
//
//   kolpack_api_bench [--rounds=N] [--json] FILE...
//
// The files are read and joined into one input.
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "kolpack/kolpack.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Ends the process with status 1 from wherever it is called, so the coders' lambdas need no way to
// hand a failure back. The results are printed only after every round and check has passed, so a
// failure leaves standard output empty.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "kolpack_api_bench: %s\n", what.c_str());
  std::exit(1);
}

// One coder: compresses `in` into `out` (sized for its worst case) and
// gives the size, restores `packed` into `back` (sized exactly).
struct Coder {
  const char* Name;
  // Called once per coder, with the whole input's size, to size the buffer that Pack then fills in
  // every round.
  std::size_t (*Bound)(std::size_t);
  // `out` keeps its full length whatever the result, so the returned size is the one record of how
  // many of its bytes count.
  std::function<std::size_t(const Bytes& in, Bytes& out)> Pack;
  // `size` is what Pack returned; packed.size() is the worst-case room and would take in unused
  // bytes at the end.
  std::function<std::size_t(const Bytes& packed, std::size_t size, Bytes& back)> Unpack;
  // False where Unpack is another row's function again: its restoring is
  // checked but its time not shown.
  bool ShowsUnpack;
};

// Gains one entry in each vector per round, while Packed is overwritten and ends as the last
// round's size.
struct Timing {
  std::vector<double> PackTimes, UnpackTimes;
  std::size_t Packed = 0;
};

// The returned function holds `pos` by reference and the data only as a pointer, so both must
// outlive it. `pos` must not exceed `size`, or the subtraction below would wrap.
kolpack::ReadFn MemoryReader(const std::uint8_t* data, std::size_t size, std::size_t& pos) {
  return [=, &pos](std::span<std::uint8_t> buffer) -> kolpack::Result<std::size_t> {
    // With 70000 bytes left and a buffer of 100000, the first call gives 65536, the second 4464
    // and later ones 0.
    const std::size_t n = std::min({buffer.size(), size - pos, std::size_t{65536}});
    std::memcpy(buffer.data(), data + pos, n);
    pos += n;
    return n;
  };
}

// Holds both arguments by reference: the caller starts `size` at 0 and reads the total from it
// afterwards. `out` is never grown, so its length is the limit.
kolpack::WriteFn MemoryWriter(Bytes& out, std::size_t& size) {
  return [&out, &size](std::span<const std::uint8_t> bytes) {
    // Tested before the copy, so a refused piece leaves both the buffer and `size` as they were.
    if (size + bytes.size() > out.size()) return kolpack::Error(kolpack::Reason::OutputTooSmall);
    std::memcpy(out.data() + size, bytes.data(), bytes.size());
    size += bytes.size();
    return kolpack::Error();
  };
}

// The order of the rows matters: main takes row 0 as the reference for the ratios and compares the
// packed bytes of rows 1 to 4 with it. The five kolpack forms must therefore stay first, and a new
// one needs that loop's limit raised.
std::vector<Coder> Coders() {
  std::vector<Coder> coders;
  coders.push_back({"kolpack spans", [](std::size_t n) { return kolpack::compress_bound(n); },
                    [](const Bytes& in, Bytes& out) {
                      auto r = kolpack::compress(in, out);
                      if (!r) Die(std::string("compress: ") + r.error().message());
                      return *r;
                    },
                    [](const Bytes& packed, std::size_t size, Bytes& back) {
                      // Cuts off the unused tail of the worst-case buffer, so that only the packed
                      // bytes are decoded.
                      auto r = kolpack::decompress(std::span(packed).first(size), back);
                      if (!r) Die(std::string("decompress: ") + r.error().message());
                      return *r;
                    },
                    true});
  // The same on four worker threads: an input of some megabytes is cut
  // into stretches, one for each.
  coders.push_back({"kolpack spans, 4 threads",
                    [](std::size_t n) { return kolpack::compress_bound(n); },
                    [](const Bytes& in, Bytes& out) {
                      // Only the packing differs from the first row. The restoring below is the
                      // same call, hence the false at the end of this row.
                      auto r = kolpack::compress(in, out, kolpack::CompressOptions{4});
                      if (!r) Die(std::string("compress: ") + r.error().message());
                      return *r;
                    },
                    [](const Bytes& packed, std::size_t size, Bytes& back) {
                      auto r = kolpack::decompress(std::span(packed).first(size), back);
                      if (!r) Die(std::string("decompress: ") + r.error().message());
                      return *r;
                    },
                    false});
  coders.push_back({"kolpack vector", [](std::size_t n) { return kolpack::compress_bound(n); },
                    [](const Bytes& in, Bytes& out) {
                      // This form returns a vector of its own, so the row's time includes creating
                      // it and the copy into `out` that main needs for its checks.
                      auto r = kolpack::compress(in);
                      if (!r) Die("compress");
                      std::memcpy(out.data(), r->data(), r->size());
                      return r->size();
                    },
                    [](const Bytes& packed, std::size_t size, Bytes& back) {
                      auto r = kolpack::decompress(std::span(packed).first(size));
                      // Only a result too large for `back` has to be stopped before the copy; a
                      // shorter one is caught by main's size check.
                      if (!r || r->size() > back.size()) Die("decompress");
                      std::memcpy(back.data(), r->data(), r->size());
                      return r->size();
                    },
                    true});
  // The streaming objects fed 64 KiB at a time, as an event loop might.
  coders.push_back(
      {"kolpack streaming", [](std::size_t n) { return kolpack::compress_bound(n); },
       [](const Bytes& in, Bytes& out) {
         // Declared before the encoder because the callback writes through a reference to it; it
         // is also the offset at which the next piece lands.
         std::size_t size = 0;
         kolpack::StreamEncoder enc([&](std::span<const std::uint8_t> b) {
           std::memcpy(out.data() + size, b.data(), b.size());
           size += b.size();
           return kolpack::Error();
         });
         // An input of 150000 bytes goes in as 65536, 65536 and 18928. A returned Error tests true
         // when it holds a failure.
         for (std::size_t pos = 0; pos < in.size(); pos += 65536)
           if (enc.write(std::span(in).subspan(pos, std::min<std::size_t>(65536, in.size() - pos))))
             Die("StreamEncoder");
         // Must come before `size` is read, so that whatever the encoder hands over at the end is
         // counted.
         if (enc.finish()) Die("StreamEncoder");
         return size;
       },
       [](const Bytes& packed, std::size_t size, Bytes& back) {
         std::size_t got = 0;
         kolpack::StreamDecoder dec([&](std::span<const std::uint8_t> b) {
           if (got + b.size() > back.size()) return kolpack::Error(kolpack::Reason::OutputTooSmall);
           std::memcpy(back.data() + got, b.data(), b.size());
           got += b.size();
           return kolpack::Error();
         });
         // Runs to `size`, not packed.size(), for the same reason as the span in the first row.
         for (std::size_t pos = 0; pos < size; pos += 65536)
           if (dec.write(std::span(packed).subspan(pos, std::min<std::size_t>(65536, size - pos))))
             Die("StreamDecoder");
         if (dec.finish()) Die("StreamDecoder");
         return got;
       },
       true});
  // A reader and a writer over memory, 64 KiB a call at most.
  coders.push_back({"kolpack callbacks", [](std::size_t n) { return kolpack::compress_bound(n); },
                    [](const Bytes& in, Bytes& out) {
                      std::size_t pos = 0, size = 0;
                      kolpack::Error e = kolpack::compress(MemoryReader(in.data(), in.size(), pos),
                                                           MemoryWriter(out, size));
                      if (e) Die("compress with callbacks");
                      return size;
                    },
                    [](const Bytes& packed, std::size_t size, Bytes& back) {
                      std::size_t pos = 0, got = 0;
                      kolpack::Error e = kolpack::decompress(MemoryReader(packed.data(), size, pos),
                                                             MemoryWriter(back, got));
                      if (e) Die("decompress with callbacks");
                      return got;
                    },
                    true});
  coders.push_back({"zlib -6",
                    [](std::size_t n) { return static_cast<std::size_t>(compressBound(n)); },
                    [](const Bytes& in, Bytes& out) {
                      // Goes in as the room in `out` and comes back as the bytes written, so it
                      // has to be set afresh for each call.
                      uLongf size = out.size();
                      if (compress2(out.data(), &size, in.data(), in.size(), 6) != Z_OK)
                        Die("compress2");
                      return static_cast<std::size_t>(size);
                    },
                    [](const Bytes& packed, std::size_t size, Bytes& back) {
                      uLongf got = back.size();
                      if (uncompress(back.data(), &got, packed.data(), size) != Z_OK)
                        Die("uncompress");
                      return static_cast<std::size_t>(got);
                    },
                    true});
  coders.push_back(
      {"LZ4 default",
       [](std::size_t n) {
         return static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(n)));
       },
       [](const Bytes& in, Bytes& out) {
         int size = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                         reinterpret_cast<char*>(out.data()),
                                         static_cast<int>(in.size()), static_cast<int>(out.size()));
         // LZ4 reports a failed compression as 0, so zero counts as an error here, whereas in
         // decompression only a negative result does.
         if (size <= 0) Die("LZ4_compress_default");
         return static_cast<std::size_t>(size);
       },
       [](const Bytes& packed, std::size_t size, Bytes& back) {
         int got = LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data()),
                                       reinterpret_cast<char*>(back.data()), static_cast<int>(size),
                                       static_cast<int>(back.size()));
         if (got < 0) Die("LZ4_decompress_safe");
         return static_cast<std::size_t>(got);
       },
       true});
  return coders;
}

// Measures elapsed time on a steady clock, not processor time, so the row with four threads shows
// what a caller waits, not the sum of its workers' time.
template <class F>
double Seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy because it sorts, leaving the caller's times in round order. The vector must not be
// empty; main ensures that by refusing fewer than one round.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // With 11 rounds this is v[5]; with 4 it is the mean of v[1] and v[2].
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  bool json = false;
  Bytes input;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--rounds=", 0) == 0) {
      // The 9 skips the length of "--rounds=". Text that is no number gives 0, which the check
      // after the loop refuses.
      rounds = std::atoi(arg.c_str() + 9);
    } else if (arg == "--json") {
      json = true;
    } else {
      std::ifstream file(arg, std::ios::binary);
      if (!file) Die("cannot read " + arg);
      input.insert(input.end(), std::istreambuf_iterator<char>(file), {});
    }
  }
  // Also keeps the size from being zero where it is a divisor in the ratio column.
  if (input.empty() || rounds < 1) Die("usage: kolpack_api_bench [--rounds=N] [--json] FILE...");

  const std::vector<Coder> coders = Coders();
  std::vector<Timing> timings(coders.size());
  std::vector<Bytes> packed(coders.size());
  // All buffers get their full size before the first round, so no coder's time includes allocating
  // them.
  for (std::size_t c = 0; c < coders.size(); ++c) packed[c].resize(coders[c].Bound(input.size()));
  Bytes back(input.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t c = 0; c < coders.size(); ++c) {
      const Coder& coder = coders[c];
      Timing& t = timings[c];
      t.PackTimes.push_back(Seconds([&] { t.Packed = coder.Pack(input, packed[c]); }));
      std::size_t got = 0;
      // All coders share `back`, so the bytes restored by the one before must go, or a coder that
      // wrote nothing would pass. This happens outside the timed call.
      std::memset(back.data(), 0, back.size());
      t.UnpackTimes.push_back(Seconds([&] { got = coder.Unpack(packed[c], t.Packed, back); }));
      // Both tests are needed: if the input ends in zeros, a restore that stops short of them
      // would still compare equal in the cleared buffer, and only `got` shows it.
      if (got != input.size() || back != input)
        Die(std::string(coder.Name) + " did not restore the input");
    }
  }
  // Every kolpack form gives the same bytes.
  for (std::size_t c = 1; c < 5; ++c)
    if (timings[c].Packed != timings[0].Packed ||
        !std::equal(packed[0].begin(), packed[0].begin() + timings[0].Packed, packed[c].begin()))
      Die(std::string(coders[c].Name) + " gives other bytes than kolpack spans");

  // Row 0 is divided by its own medians, so it shows 1.00 in both ratio columns.
  const double pack_ref = Median(timings[0].PackTimes), unpack_ref = Median(timings[0].UnpackTimes);
  if (!json)
    std::printf("%zu bytes, medians of %d rounds\n%-26s %10s %7s %10s %10s %9s %9s\n", input.size(),
                rounds, "coder", "packed", "ratio", "pack MB/s", "unpack MB/s", "pack/kol",
                "unpack/kol");
  for (std::size_t c = 0; c < coders.size(); ++c) {
    const Coder& coder = coders[c];
    const Timing& t = timings[c];
    const double p = Median(t.PackTimes), u = Median(t.UnpackTimes);
    const double mb = static_cast<double>(input.size()) / 1e6;
    // These stand when the unpack time is not shown: a bare null in the JSON, which is why that
    // field is printed as a string without quotes, and dashes in the table.
    char unpack[32] = "null", unpack_mb[32] = "-", unpack_ratio[32] = "-";
    if (coder.ShowsUnpack) {
      std::snprintf(unpack, sizeof unpack, "%.6f", u);
      std::snprintf(unpack_mb, sizeof unpack_mb, "%.1f", mb / u);
      std::snprintf(unpack_ratio, sizeof unpack_ratio, "%.2f", u / unpack_ref);
    }
    if (json)
      std::printf(
          "{\"tool\": \"%s\", \"size\": %zu, \"packed\": %zu, \"pack_s\": %.6f, \"unpack_s\": "
          "%s}\n",
          coder.Name, input.size(), t.Packed, p, unpack);
    else
      std::printf("%-26s %10zu %7.3f %10.1f %10s %9.2f %9s\n", coder.Name, t.Packed,
                  static_cast<double>(t.Packed) / static_cast<double>(input.size()), mb / p,
                  unpack_mb, p / pack_ref, unpack_ratio);
  }
  return 0;
}
