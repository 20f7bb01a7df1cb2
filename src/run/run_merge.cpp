#include "run/run_merge.h"

#include <new>
#include <optional>
#include <string>

#include "expand/expand_includes.h"
#include "failure/failure.h"
#include "failure/french_texts.h"
#include "linefile/line_file.h"
#include "run/failure_report.h"
#include "run/merge_state.h"
#include "run/transcript.h"

namespace bulkjoin {

namespace {

// The merge itself. Returns the exit status of a run that did not fail.
int Merge(Host& host, Transcript& transcript) {
  MergeState state;
  transcript.WriteLine("Bulkjoin NASTRAN");
  transcript.WriteLine("Merges the INCLUDE files of a NASTRAN deck - by the Bulkjoin developers");
  transcript.WriteLine("");

  if (!host.Arguments().empty()) {
    state.InputPath = host.Arguments().front();
  } else {
    transcript.WriteLine("Select NASTRAN the file to read");
    std::optional<std::string> chosen = host.ChooseInputFile();
    if (!chosen) {
      transcript.Flush();
      return 0;
    }
    state.InputPath = std::move(*chosen);
  }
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
  transcript.WaitForEnter();
  transcript.Flush();
  return 0;
}

}  // namespace

int RunMerge(Host& host) {
  Transcript transcript(host.Console());
  try {
    return Merge(host, transcript);
  } catch (const Failure& failure) {
    transcript.WriteFailureReport(
        FailureReport(failure, host.ModuleName(), host.CodeOffset(failure.Where())));
  } catch (const std::bad_alloc&) {
    const Failure failure(FailureKind::EOutOfMemory, french::OutOfMemory, {}, {}, nullptr);
    transcript.WriteFailureReport(FailureReport(failure, host.ModuleName(), 0));
  }
  return 1;
}

}  // namespace bulkjoin
