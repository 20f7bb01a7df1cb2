// Splitting bytes into lines and joining them back. The input is a file's whole content; the
// lines are held against the plain byte-by-byte rules, rebuilt through every way of appending,
// then written and read back, or written to a disk that fills part-way.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "failure/failure.h"
#include "fuzz_support.h"
#include "linefile/line_file.h"
#include "memory_file_system.h"

namespace bulkjoin::fuzz {
namespace {

void CheckFile(std::string_view bytes) {
  testing::MemoryFileSystem files;
  HeldInputs held;
  files.Files["in"] = std::string(bytes);
  ReadFacts facts;
  const LineList lines = ReadLineFile(files, "in", facts, held);
  const Lines texts = Texts(lines);
  for (const std::string& line : texts) {
    Require(!HoldsBreakOrNul(line), "no line holds CR, LF or NUL");
  }
  Require(texts == PlainSplit(bytes), "lines are split as the rules say");
  Require(lines.Count() == static_cast<std::int64_t>(texts.size()), "the count is the lines'");
  Require(facts.CutAtNul == (bytes.find('\0') != std::string_view::npos), "a NUL is reported");

  // The same lines appended one by one, some as made lines, then the list appended to itself.
  LineList mixed;
  std::size_t index = 0;
  for (const LineList::LineRef& line : lines) {
    if ((static_cast<unsigned char>(bytes[index++ % bytes.size()]) & 1) != 0) {
      mixed.AppendMade(std::string(line.Text));
    } else {
      mixed.AppendLine(line);
    }
  }
  mixed.AppendAll(mixed);
  Lines twice = texts;
  twice.insert(twice.end(), texts.begin(), texts.end());
  Require(Texts(mixed) == twice, "appending keeps every line and its order");
  Require(mixed.Count() == static_cast<std::int64_t>(twice.size()), "appending counts lines");

  // One write per input (the writer's buffer is large, and costly under the sanitizers). A first
  // byte from 0xC0 up makes it a disk that fills part-way, before the end of the text.
  const std::string joined = PlainJoin(twice);
  const auto first = bytes.empty() ? 0u : static_cast<unsigned char>(bytes[0]);
  if (first >= 0xC0) {
    files.WriteLimit = joined.size() * (first - 0xC0u) / 64;
  }
  try {
    WriteLineFile(files, "out", mixed, {}, held);
  } catch (const Failure& failure) {
    const std::string& kept = files.Files["out"];
    Require(failure.Kind() == FailureKind::EWriteError, "a short write is a write error");
    Require(
        first >= 0xC0 && kept.size() < joined.size() && joined.compare(0, kept.size(), kept) == 0,
        "only a full disk fails the write, and what fitted stays");
    return;
  }
  Require(files.Files["out"] == joined, "every line is written with CR LF after it");
  const LineList again = ReadLineFile(files, "out", facts, held);
  Require(Texts(again) == twice, "joining then splitting gives the same lines back");
}

}  // namespace
}  // namespace bulkjoin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bulkjoin::fuzz::CheckFile({reinterpret_cast<const char*>(data), size});
  return 0;
}
