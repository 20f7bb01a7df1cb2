// Micro-benchmarks of the two hot loops: splitting a file's bytes into lines and joining lines
// into the output's bytes, on bulk cards with CR LF and with lone LF line ends.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "linefile/line_file.h"
#include "linefile/line_split.h"

namespace bulkjoin {
namespace {

// Card lines of about 50 bytes, about 8 MiB in all.
std::string Cards(std::string_view lineEnd) {
  std::string text;
  for (int i = 0; text.size() < (std::size_t{8} << 20); ++i) {
    text += i % 3 == 0
                ? "GRID    " + std::to_string(i) + "       0       1.25    2.5     3.75"
                : "CQUAD4  " + std::to_string(i) + "       1       11      12      13      14";
    text += lineEnd;
  }
  return text;
}

// Files held in memory; the output goes nowhere, so that only the joining is measured.
class BenchFiles : public FileSystem {
 public:
  explicit BenchFiles(std::string text) : text_(std::move(text)) {}
  bool IsPresent(const std::string&) override { return true; }
  OpenOutcome OpenInput(const std::string&, std::unique_ptr<InputFile>& file) override {
    file = std::make_unique<TextInput>(text_);
    return OpenOutcome::Opened;
  }
  bool CanKeepOpen(InputFile&) override { return false; }
  std::unique_ptr<OutputFile> OpenOutput(const std::string&, std::int64_t,
                                         const std::vector<FileIdentity>&, bool&) override {
    return std::make_unique<NoOutput>();
  }

 private:
  class TextInput : public InputFile {
   public:
    explicit TextInput(const std::string& text) : text_(text) {}
    bool ReadAt(std::int64_t offset, char* data, std::size_t size, std::size_t& got) override {
      const auto at = std::min(static_cast<std::size_t>(offset), text_.size());
      got = std::min(size, text_.size() - at);
      std::memcpy(data, text_.data() + at, got);
      return true;
    }
    const FileState& State() const override { return state_; }
    bool Unchanged() override { return true; }

   private:
    const std::string& text_;
    FileState state_{{}, static_cast<std::int64_t>(text_.size()), 0};
  };
  class NoOutput : public OutputFile {
   public:
    std::optional<FileIdentity> Previous() const override { return std::nullopt; }
    bool Write(const char* data, std::size_t size) override {
      benchmark::DoNotOptimize(data);
      benchmark::DoNotOptimize(size);
      return true;
    }
    bool Commit() override { return true; }
    void RollBack() override {}
  };
  std::string text_;
};

void CountBytes(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void CountCardLines(benchmark::State& state, std::string_view lineEnd) {
  const std::string text = Cards(lineEnd);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CountLines(text));
  }
  CountBytes(state, text.size());
}

void IterateCardLines(benchmark::State& state, std::string_view lineEnd) {
  BenchFiles files(Cards(lineEnd));
  ReadFacts facts;
  // Read whole, so that the lines are in memory and only splitting and joining are measured.
  HeldInputs held(HeldInputs::Rule{.InMemory = std::int64_t{1} << 40});
  const LineList lines = ReadLineFile(files, "in", facts, held);
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const LineList::LineRef& line : lines) {
      bytes += line.Text.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  CountBytes(state, static_cast<std::size_t>(lines.Pieces()[0].Size()));
}

void JoinCardLines(benchmark::State& state, std::string_view lineEnd) {
  BenchFiles files(Cards(lineEnd));
  ReadFacts facts;
  // Read whole, so that the lines are in memory and only splitting and joining are measured.
  HeldInputs held(HeldInputs::Rule{.InMemory = std::int64_t{1} << 40});
  const LineList lines = ReadLineFile(files, "in", facts, held);
  for (auto _ : state) {
    WriteLineFile(files, "out", lines, {}, held);
  }
  CountBytes(state, static_cast<std::size_t>(lines.Pieces()[0].Size()));
}

// The join's hot loop alone: the bytes of a file copied with their breaks made CR LF, into memory
// touched before.
void CopyCardLinesWithCrLf(benchmark::State& state, std::string_view lineEnd) {
  const std::string text = Cards(lineEnd);
  std::string out(2 * text.size() + CopySlack, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(CopyWithCrLf(text, out.data()));
    benchmark::ClobberMemory();
  }
  CountBytes(state, text.size());
}

BENCHMARK_CAPTURE(CountCardLines, CrLf, "\r\n");
BENCHMARK_CAPTURE(CountCardLines, Lf, "\n");
BENCHMARK_CAPTURE(IterateCardLines, CrLf, "\r\n");
BENCHMARK_CAPTURE(IterateCardLines, Lf, "\n");
BENCHMARK_CAPTURE(CopyCardLinesWithCrLf, CrLf, "\r\n");
BENCHMARK_CAPTURE(CopyCardLinesWithCrLf, Lf, "\n");
BENCHMARK_CAPTURE(JoinCardLines, CrLf, "\r\n");
BENCHMARK_CAPTURE(JoinCardLines, Lf, "\n");

}  // namespace
}  // namespace bulkjoin
