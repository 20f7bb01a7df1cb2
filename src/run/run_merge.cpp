#include "run/run_merge.h"

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "expand/expand_includes.h"
#include "failure/failure.h"
#include "failure/french_texts.h"
#include "linefile/line_file.h"
#include "run/failure_report.h"
#include "run/merge_state.h"
#include "run/transcript.h"

namespace bulkjoin {

namespace {

// What --help prints: true of every package, on every system.
constexpr std::string_view Usage[] = {
    "Usage: bulkjoin [DECK]",
    "   or: bulkjoin \"*decks*\" DECK...",
    "Merges the INCLUDE files of a NASTRAN deck: writes DECK.bdf beside DECK, each",
    "INCLUDE statement of DECK followed by the lines of the file that it names.",
    "Without DECK, bulkjoin asks for the deck in a file dialog (on Linux without a",
    "desktop, on the terminal). After \"*decks*\", as Explorer's \"Send To\" gives",
    "it, each DECK is merged in turn.",
    "",
    "At the end bulkjoin waits for Enter; with its input redirected (< NUL on",
    "Windows, < /dev/null on Linux) it does not wait.",
    "",
    "Exit status: 0 when the run ends, even when it reports a missing file; 1 after",
    "a failure report (a file that cannot be read or written, say).",
    "",
    "These are options only as the first argument, and only when no file or folder",
    "of that name is in the current folder:",
    "  -h, --help     shows this help",
    "  -V, --version  shows the version",
    "  /?             shows this help, on Windows",
    "",
    "The manual: docs/manual.md among the program's documents, and the manual page,",
    "docs/bulkjoin.1 (man bulkjoin where it is installed).",
};

enum class Request { Merge, Help, Version, DeckList };

// What the first argument asks for. A file or folder of its name in the current folder is a deck
// all the same, as it always was.
Request RequestOf(Host& host) {
  const std::vector<std::string>& arguments = host.Arguments();
  if (arguments.empty()) {
    return Request::Merge;
  }
  const std::string& first = arguments.front();
  Request asked = Request::Merge;
  if (first == "--help" || first == "-h" || (first == "/?" && host.AnswersSlashQuestion())) {
    asked = Request::Help;
  } else if (first == "--version" || first == "-V") {
    asked = Request::Version;
  } else if (first == DeckListMarker) {
    asked = Request::DeckList;
  }
  if (asked != Request::Merge && host.Files().KindOf(first) != PathKind::Missing) {
    return Request::Merge;
  }
  return asked;
}

// Runs `run` under the top-level handler: its exit status, or 1 once a failure is reported.
template <class Run>
int Reported(Host& host, Transcript& transcript, const Run& run) {
  try {
    return run();
  } catch (const Failure& failure) {
    transcript.WriteFailureReport(
        FailureReport(failure, host.ModuleName(), host.CodeOffset(failure.Where())));
  } catch (const std::bad_alloc&) {
    const Failure failure(FailureKind::EOutOfMemory, french::OutOfMemory, {}, {}, nullptr);
    transcript.WriteFailureReport(FailureReport(failure, host.ModuleName(), 0));
  }
  return 1;
}

void WriteBanner(Transcript& transcript) {
  transcript.WriteLine("Bulkjoin NASTRAN");
  transcript.WriteLine("Merges the INCLUDE files of a NASTRAN deck - by the Bulkjoin developers");
  transcript.WriteLine("");
}

// One deck, from "Reading the file :" to its final status line. True when it ended well.
bool MergeDeck(Host& host, Transcript& transcript, std::string inputPath) {
  MergeState state;
  state.InputPath = std::move(inputPath);
  transcript.WriteLine("Reading the file :");
  transcript.WriteLine(state.InputPath);

  FileSystem& files = host.Files();
  if (FileIsPresent(files, state.InputPath)) {
    HeldInputs held;
    ReadFacts facts;
    const LineList source = ReadLineFile(files, state.InputPath, facts, held);
    state.FilesRead.push_back(facts.Identity);
    transcript.WriteLine("- " + std::to_string(source.Count()) + " lines readed -");
    if (facts.CutAtNul) {
      transcript.WriteLine(NulWarning(state.InputPath));
      state.ErrorSeen = true;
    }
    transcript.WriteLine("");

    const ExpandContext context{
        files,
        held,
        host.Paths(),
        host.CodePage(),
        [&transcript](std::string_view line) { transcript.WriteLine(line); },
        [&host](std::string_view name) { return host.EnvironmentValue(name); }};
    Expansion expansion = ExpandIncludes(source, state.InputPath, context);
    state.OutputLines = std::move(expansion.OutputLines);
    state.ErrorSeen = state.ErrorSeen || expansion.ErrorSeen;
    state.FilesRead.insert(state.FilesRead.end(), expansion.FilesRead.begin(),
                           expansion.FilesRead.end());

    const std::string outputPath = state.InputPath + std::string(OutputPathSuffix);
    transcript.WriteLine("");
    transcript.WriteLine("Writing the file :");
    transcript.WriteLine(outputPath);
    WriteLineFile(files, outputPath, state.OutputLines, state.FilesRead, held);
    transcript.WriteLine("- " + std::to_string(state.OutputLines.Count()) + " lines writed -");
    // Large files stay open and locked until the output is written: not while the run waits for
    // Enter, when the user may well be saving one of them again. Nor does the run keep the
    // memory of its lines.
    held.Release();
    state.OutputLines = LineList();
  } else {
    state.ErrorSeen = true;
  }

  transcript.WriteLine("");
  transcript.WriteLine(state.ErrorSeen ? "! Some error occurs :-(" : "! Well done ^^");
  return !state.ErrorSeen;
}

// The deck given, or the one chosen without it, merged; then the final wait. Returns the exit
// status of a run that did not fail.
int MergeOne(Host& host, Transcript& transcript, const std::string* deck) {
  WriteBanner(transcript);
  std::string inputPath;
  if (deck != nullptr) {
    inputPath = *deck;
  } else {
    transcript.WriteLine("Select NASTRAN the file to read");
    std::optional<std::string> chosen = host.ChooseInputFile();
    if (!chosen) {
      transcript.Flush();
      return 0;
    }
    inputPath = std::move(*chosen);
  }
  MergeDeck(host, transcript, std::move(inputPath));
  transcript.WaitForEnter();
  transcript.Flush();
  return 0;
}

// Every argument after the marker, each deck in a run of its own but for the final wait: a failure
// ends its deck, and the next one goes on. Then one summary and the one wait. Exit status 1 when
// any deck failed.
int MergeEach(Host& host, Transcript& transcript) {
  const std::vector<std::string>& arguments = host.Arguments();
  std::size_t wellDone = 0;
  bool failed = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    host.UseArgumentAsDeck(i);
    const int status = Reported(host, transcript, [&] {
      if (i > 1) {
        transcript.WriteLine("");
      }
      WriteBanner(transcript);
      if (MergeDeck(host, transcript, arguments[i])) {
        ++wellDone;
      }
      transcript.Flush();
      return 0;
    });
    failed = failed || status != 0;
  }
  return Reported(host, transcript, [&] {
    transcript.WriteLine("");
    transcript.WriteLine("! Decks well done : " + std::to_string(wellDone) + " of " +
                         std::to_string(arguments.size() - 1));
    transcript.WaitForEnter();
    transcript.Flush();
    return failed ? 1 : 0;
  });
}

}  // namespace

int RunMerge(Host& host) {
  Transcript transcript(host.Console());
  return Reported(host, transcript, [&] {
    const std::vector<std::string>& arguments = host.Arguments();
    switch (RequestOf(host)) {
      case Request::Help:
        for (const std::string_view line : Usage) {
          transcript.WriteLine(line);
        }
        transcript.Flush();
        return 0;
      case Request::Version:
        transcript.WriteLine("Bulkjoin " + std::string(ProgramVersion));
        transcript.Flush();
        return 0;
      case Request::DeckList:
        // The marker alone, as the shortcut gives it when it is opened itself: the dialog.
        if (arguments.size() > 1) {
          return MergeEach(host, transcript);
        }
        return MergeOne(host, transcript, nullptr);
      case Request::Merge:
        break;
    }
    return MergeOne(host, transcript, arguments.empty() ? nullptr : &arguments.front());
  });
}

}  // namespace bulkjoin
