#include "run/run_merge.h"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "expand/expand_includes.h"
#include "failure/failure.h"
#include "failure/french_texts.h"
#include "linefile/line_file.h"
#include "run/failure_report.h"
#include "run/transcript.h"

namespace bulkjoin {

namespace {

// The merge itself. Returns the exit status of a run that did not fail.
int Merge(Host& host, Transcript& transcript) {
  transcript.WriteLine("Bulkjoin NASTRAN");
  transcript.WriteLine("Merges the INCLUDE files of a NASTRAN deck - by the Bulkjoin developers");
  transcript.WriteLine("");

  std::string inputPath;
  if (!host.Arguments().empty()) {
    inputPath = host.Arguments().front();
  } else {
    transcript.WriteLine("Select NASTRAN the file to read");
    std::optional<std::string> chosen = host.ChooseInputFile();
    if (!chosen) {
      transcript.Flush();
      return 0;
    }
    inputPath = std::move(*chosen);
  }
  transcript.WriteLine("Reading the file :");
  transcript.WriteLine(inputPath);

  // A problem of the merge itself (a missing deck or included file, a file cut at a NUL byte):
  // reported by the final status line, not as a failure.
  bool errorSeen = false;
  FileSystem& files = host.Files();
  if (FileIsPresent(files, inputPath)) {
    ReadFacts facts;
    LineList source = ReadLineFile(files, inputPath, facts);
    transcript.WriteLine("- " + std::to_string(source.Count()) + " lines readed -");
    if (facts.CutAtNul) {
      transcript.WriteLine(NulWarning(inputPath));
      errorSeen = true;
    }
    transcript.WriteLine("");

    const ExpandContext context{
        files, host.Paths(), host.CodePage(),
        [&transcript](std::string_view line) { transcript.WriteLine(line); }};
    Expansion expansion = ExpandIncludes(source, inputPath, context);
    errorSeen = errorSeen || expansion.ErrorSeen;
    // Every file the run read, so that the output can never replace one of them.
    std::vector<FileIdentity> filesRead{facts.Identity};
    filesRead.insert(filesRead.end(), expansion.FilesRead.begin(), expansion.FilesRead.end());

    const std::string outputPath = inputPath + std::string(OutputPathSuffix);
    transcript.WriteLine("");
    transcript.WriteLine("Writing the file :");
    transcript.WriteLine(outputPath);
    WriteLineFile(files, outputPath, expansion.OutputLines, filesRead);
    transcript.WriteLine("- " + std::to_string(expansion.OutputLines.Count()) + " lines writed -");
    // Large files stay open and locked while their lines are listed: not while the run waits for
    // Enter, when the user may well be saving one of them again.
    source = LineList();
    expansion.OutputLines = LineList();
  } else {
    errorSeen = true;
  }

  transcript.WriteLine("");
  transcript.WriteLine(errorSeen ? "! Some error occurs :-(" : "! Well done ^^");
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
    transcript.WriteFailureReport(FailureReport(
        failure, host.ModuleName(), host.CodeOffset(failure.Where()), host.TextsInUtf8()));
  } catch (const std::bad_alloc&) {
    const Failure failure(FailureKind::EOutOfMemory, french::OutOfMemory, {}, {}, nullptr);
    transcript.WriteFailureReport(FailureReport(failure, host.ModuleName(), 0, host.TextsInUtf8()));
  }
  return 1;
}

}  // namespace bulkjoin
