// SPDX-License-Identifier: MIT
// Throughput of the coding core from memory: encode and decode of every
// corpus file, and of the worst inputs for the walk at two sizes so that the
// time per byte can be seen to stay flat. Nodes visited per input byte is
// reported beside the encode speed.
//
//   kolpack_bench [--corpus=DIR] [google benchmark flags]
//
// The corpus folder is DIR, else $KOLPACK_CORPUS, else the build's
// KOLPACK_CORPUS_DIR (../shared/corpus beside the source tree by default).
// A folder named by either that cannot be read or holds no files is an
// error (exit 1): a typo must not pass for a run over the corpus. Without
// the build's folder only the worst inputs run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "decoder.hpp"
#include "encoder.hpp"
#include "inputs.hpp"
#include "memory_io.hpp"

namespace kolpack::bench {
namespace {

// Like the file pass's output half: the decoder fills the block in place,
// and each full block is copied out, where the file pass would write it.
struct StagedBufferSink {
  std::uint8_t* Data;
  std::size_t Size = 0;
  std::uint8_t Block[IoChunk];
  std::size_t Count = 0;

  void Reset() { Count = 0; }
  Room AppendBuffer(std::size_t) { return {Block + Count, IoChunk - Count}; }
  Status Commit(std::size_t n) {
    Count += n;
    if (Count == IoChunk) Finish();
    return {};
  }
  std::uint8_t* StagingBlock() { return Block; }
  std::size_t Pending() const { return Count; }
  void Finish() {
    std::memcpy(Data + Size, Block, Count);
    Size += Count;
    Count = 0;
  }
};

// The largest token stream for `size` input bytes: all literals.
std::size_t StreamBound(std::size_t size) { return size + size / 8 + 1; }

Bytes EncodeAll(const Bytes& input, EncoderState& state) {
  Bytes out(StreamBound(input.size()));
  MemorySource in{input.data(), input.size()};
  BufferSink sink{out.data(), out.size()};
  EncodeFastest(state, in, sink);
  out.resize(sink.Size);
  return out;
}

void BM_Encode(benchmark::State& st, const Bytes* input) {
  auto state = std::make_unique<EncoderState>();
  Bytes out(StreamBound(input->size()));
  std::uint64_t nodes = 0, runs = 0;
  std::size_t size = 0;
  for (auto _ : st) {
    MemorySource in{input->data(), input->size()};
    BufferSink sink{out.data(), out.size()};
    std::uint64_t before = state->Forest.stats.nodes_visited;
    EncodeFastest(*state, in, sink);
    nodes += state->Forest.stats.nodes_visited - before;
    ++runs;
    size = sink.Size;
    benchmark::DoNotOptimize(sink.Size);
  }
  // The last run's output must give the input back (outside the timing):
  // a faster encoder that writes other bytes is no gain.
  Bytes back(input->size());
  MemorySource packed{out.data(), size};
  BufferSink restored{back.data(), back.size()};
  if (DecodeStream(state->Forest.Window, packed, restored).kind() != Status::Kind::Ok ||
      restored.Size != input->size() || back != *input)
    st.SkipWithError("encoded bytes do not restore the input");
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * input->size()));
  st.counters["nodes_per_byte"] =
      static_cast<double>(nodes) /
      static_cast<double>(runs * std::max<std::size_t>(input->size(), 1));
  st.counters["ratio"] = static_cast<double>(EncodeAll(*input, *state).size()) /
                         static_cast<double>(std::max<std::size_t>(input->size(), 1));
}

void BM_Decode(benchmark::State& st, const Bytes* input) {
  auto state = std::make_unique<EncoderState>();
  Bytes stream = EncodeAll(*input, *state);
  Bytes out(input->size());
  auto sink = std::make_unique<StagedBufferSink>();
  for (auto _ : st) {
    MemorySource in{stream.data(), stream.size()};
    sink->Data = out.data();
    sink->Size = 0;
    DecodeStream(state->Forest.Window, in, *sink);
    sink->Finish();
    benchmark::DoNotOptimize(sink->Size);
  }
  if (out != *input) st.SkipWithError("decoded bytes differ from the input");
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * input->size()));
}

Bytes ReadWhole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The corpus folder, and whether the user named it.
std::filesystem::path CorpusDir(int& argc, char** argv, bool& named) {
  std::filesystem::path dir = std::filesystem::path(KOLPACK_CORPUS_DIR);
  named = false;
  if (const char* env = std::getenv("KOLPACK_CORPUS")) {
    dir = env;
    named = true;
  }
  const char flag[] = "--corpus=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], flag, sizeof flag - 1) != 0) continue;
    dir = argv[i] + sizeof flag - 1;
    named = true;
    std::copy(argv + i + 1, argv + argc, argv + i);
    --argc;
    break;
  }
  return dir;
}

}  // namespace
}  // namespace kolpack::bench

int main(int argc, char** argv) {
  using namespace kolpack::bench;
  bool named = false;
  std::filesystem::path dir = CorpusDir(argc, argv, named);

  // Inputs live until the end of main; the benchmarks keep pointers to them.
  std::vector<std::pair<std::string, std::unique_ptr<Bytes>>> inputs;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // Hidden files are not data: the ordinary set keeps its slice size in one.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_regular_file() && entry.path().filename() != "README.md" &&
        !entry.path().filename().string().starts_with('.'))
      files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    const std::string why = ec ? ec.message() : "holds no files";
    std::fprintf(stderr, "kolpack_bench: %s: %s\n", dir.string().c_str(), why.c_str());
    if (named) return 1;
  }
  for (const auto& path : files)
    inputs.emplace_back(path.filename().string(), std::make_unique<Bytes>(ReadWhole(path)));
  for (const WorstCase& wc : WorstCases)
    for (std::size_t mib : {1, 10})
      inputs.emplace_back(std::string(wc.Name) + "_" + std::to_string(mib) + "MiB",
                          std::make_unique<Bytes>(wc.Make(mib << 20)));

  for (const auto& [name, bytes] : inputs) {
    benchmark::RegisterBenchmark(("Encode/" + name).c_str(), BM_Encode, bytes.get())
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Decode/" + name).c_str(), BM_Decode, bytes.get())
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
