// Writes a realistic NASTRAN deck for the benchmark: a main deck with INCLUDE statements in mixed
// case, each naming a file of 8-column bulk cards and comments. The same arguments always give the
// same bytes. Usage: bulkjoin_make_deck FOLDER MEBIBYTES [SEED] [INCLUDES] [DECK_MEBIBYTES]
// DECK_MEBIBYTES sets the size of the main deck's own lines instead of its usual tenth.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

// splitmix64: small, fast and the same on every platform.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return z ^ (z >> 31);
  }
  long Below(long bound) { return static_cast<long>(Next() % static_cast<std::uint64_t>(bound)); }

 private:
  std::uint64_t state_;
};

class Writer {
 public:
  Writer(const std::filesystem::path& path, bool crlf)
      : file_(std::fopen(path.c_str(), "wb")), crlf_(crlf) {
    if (file_ == nullptr) {
      std::perror(path.c_str());
      std::exit(1);
    }
    std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  }
  ~Writer() {
    if (std::fclose(file_) != 0) {
      std::perror("fclose");
      std::exit(1);
    }
  }
  void Line(std::string text) {
    while (!text.empty() && text.back() == ' ') {
      text.pop_back();
    }
    text += crlf_ ? "\r\n" : "\n";
    bytes_ += text.size();
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
      std::perror("fwrite");
      std::exit(1);
    }
  }
  std::uint64_t Bytes() const { return bytes_; }

 private:
  std::FILE* file_;
  bool crlf_;
  std::uint64_t bytes_ = 0;
};

// One small-field entry: the value left-aligned in 8 columns.
std::string Field(const std::string& value) {
  std::string field = value.substr(0, 8);
  field.resize(8, ' ');
  return field;
}

std::string Int(long value) {
  return Field(std::to_string(value));
}

std::string Real(Random& random) {
  char text[16];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(random.Below(2000000)) / 1000.0);
  return Field(text);
}

// A bulk card or a comment, in the proportions of a meshed model.
std::string Card(Random& random, long id) {
  const long kind = random.Below(100);
  if (kind < 40) {
    return "GRID    " + Int(id) + Int(0) + Real(random) + Real(random) + Real(random);
  }
  if (kind < 70) {
    return "CQUAD4  " + Int(id) + Int(1 + random.Below(20)) + Int(random.Below(900000)) +
           Int(random.Below(900000)) + Int(random.Below(900000)) + Int(random.Below(900000));
  }
  if (kind < 85) {
    return "CTRIA3  " + Int(id) + Int(1 + random.Below(20)) + Int(random.Below(900000)) +
           Int(random.Below(900000)) + Int(random.Below(900000));
  }
  if (kind < 90) {
    return "PSHELL  " + Int(1 + random.Below(20)) + Int(1 + random.Below(5)) + Real(random) +
           Int(1 + random.Below(5));
  }
  if (kind < 93) {
    return "MAT1    " + Int(1 + random.Below(5)) + Field("2.1E5") + Field("") + Field("0.3") +
           Field("7.85E-9");
  }
  return "$ element group " + std::to_string(random.Below(1000)) + " - generated";
}

// Include statements as users write them: different letter cases and quoting.
std::string IncludeStatement(int index, const std::string& name) {
  switch (index % 4) {
    case 0:
      return "INCLUDE '" + name + "'";
    case 1:
      return "include " + name;
    case 2:
      return "Include '" + name + "' $ mesh part";
    default:
      return "InClUdE \"" + name + "\"";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER MEBIBYTES [SEED] [INCLUDES] [DECK_MEBIBYTES]\n",
                 argv[0]);
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const double mebibytes = std::atof(argv[2]);
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
  const int includes = argc > 4 ? std::atoi(argv[4]) : 20;
  std::filesystem::create_directories(folder / "mesh");

  // At 1 GiB: a deck of about 2 million lines and 20 files of about a million lines each; the
  // average line is about 48 bytes. Smaller or larger decks keep the proportions.
  const double scale = mebibytes / 1024.0;
  // About 48 bytes a line, as above.
  const long deckLines = argc > 5 ? static_cast<long>(std::atof(argv[5]) * 1048576 / 48)
                                  : static_cast<long>(2'000'000 * scale);
  const long includeLines = static_cast<long>(1'000'000 * scale * 20 / includes);

  Random random(seed);
  long id = 1;
  std::uint64_t total = 0;
  {
    Writer deck(folder / "deck.dat", true);
    deck.Line("SOL 101");
    deck.Line("CEND");
    deck.Line("BEGIN BULK");
    for (int part = 0; part < includes; ++part) {
      char name[32];
      std::snprintf(name, sizeof name, "mesh/part%02d.bdf", part + 1);
      for (long line = 0; line < deckLines / includes; ++line) {
        deck.Line(Card(random, id++));
      }
      deck.Line(IncludeStatement(part, name));
      // Half the included files end their lines with CR LF, half with a lone LF.
      Writer file(folder / name, part % 2 == 0);
      file.Line("$ part " + std::to_string(part + 1));
      for (long line = 1; line < includeLines; ++line) {
        file.Line(Card(random, id++));
      }
      total += file.Bytes();
    }
    deck.Line("ENDDATA");
    total += deck.Bytes();
  }
  std::printf("%" PRIu64 "\n", total);
  return 0;
}
