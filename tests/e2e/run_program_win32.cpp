#include <windows.h>

#include <stdexcept>
#include <utility>

#include "platform/win32/handle.h"
#include "run_program.h"

namespace bulkjoin::e2e {

namespace {

using win32::Handle;

// What a child gets for a stream that it is not to have.
HANDLE OrNull(const Handle& handle) {
  return handle.IsOpen() ? handle.Get() : nullptr;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string(what) + " failed, code " +
                             std::to_string(::GetLastError()));
  }
}

// A pipe whose `childEnd` is inherited by the program and whose other end stays here.
void MakePipe(Handle& readEnd, Handle& writeEnd, bool childReads) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  Check(::CreatePipe(&read, &write, &inherit, 0), "CreatePipe");
  readEnd = Handle(read);
  writeEnd = Handle(write);
  Check(::SetHandleInformation(childReads ? write : read, HANDLE_FLAG_INHERIT, 0),
        "SetHandleInformation");
}

std::string ReadToEnd(HANDLE handle) {
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    text.append(buffer, got);
  }
  return text;
}

// The build names the program by its path on the build machine; Wine shows that file system as
// drive Z:.
std::string ProgramPath() {
  std::string path = BULKJOIN_PROGRAM;
  if (!path.empty() && path[0] == '/') {
    path = "Z:" + path;
  }
  for (char& byte : path) {
    byte = byte == '/' ? '\\' : byte;
  }
  return path;
}

}  // namespace

const HostFacts Host{"bulkjoin.exe", false, '\\'};

int CurrentProcessId() {
  return static_cast<int>(::GetCurrentProcessId());
}

RunResult RunProgram(const RunOptions& options) {
  if (options.StdoutKind == Output::Terminal || options.StdoutKind == Output::DevFull ||
      options.FileSizeLimit || options.AddressSpaceLimit || options.TerminalAnswer ||
      options.RemoveDirectoryBeforeAnswer || options.ObserveFinalWait || options.OpenedPath ||
      options.DescriptorLimit) {
    throw std::runtime_error("run option not available on Windows");
  }
  const std::string program = ProgramPath();
  // The program gets exactly this text: nothing quotes or escapes it on the way.
  std::string commandLine = "\"" + program + "\"";
  if (options.CommandLine) {
    commandLine += *options.CommandLine;
  } else {
    for (const std::string& argument : options.Arguments) {
      commandLine += " \"" + argument + "\"";
    }
  }

  Handle stdinRead, stdinWrite, stdoutRead, stdoutWrite, stderrRead, stderrWrite;
  if (options.StdinKind == Input::Text) {
    MakePipe(stdinRead, stdinWrite, true);
  }
  const std::filesystem::path stdoutFile =
      options.Directory.parent_path() / (options.Directory.filename().string() + ".stdout");
  switch (options.StdoutKind) {
    case Output::Pipe:
    case Output::ClosedPipe:
      MakePipe(stdoutRead, stdoutWrite, false);
      if (options.StdoutKind == Output::ClosedPipe) {
        stdoutRead.Close();
      }
      break;
    case Output::File: {
      SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
      stdoutWrite =
          Handle(::CreateFileA(stdoutFile.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                               &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      Check(stdoutWrite.IsOpen(), "CreateFileA");
      break;
    }
    default:
      break;
  }
  MakePipe(stderrRead, stderrWrite, false);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = OrNull(stdinRead);
  startup.hStdOutput = OrNull(stdoutWrite);
  startup.hStdError = OrNull(stderrWrite);
  PROCESS_INFORMATION process{};
  const std::string directory = options.Directory.string();
  // Wine reports ERROR_INTERNAL_ERROR when a new process ends before its start-up is complete,
  // which happens now and then on a loaded machine. The program has not run by then, so the start
  // is simply tried again.
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    started = ::CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                               nullptr, directory.c_str(), &startup, &process) != 0;
    if (!started && ::GetLastError() != ERROR_INTERNAL_ERROR) {
      break;
    }
  }
  Check(started, "CreateProcessA");
  Handle processHandle(process.hProcess);
  Handle threadHandle(process.hThread);
  stdinRead.Close();
  stdoutWrite.Close();
  stderrWrite.Close();

  if (stdinWrite.IsOpen()) {
    DWORD written = 0;
    ::WriteFile(stdinWrite.Get(), options.StdinText.data(),
                static_cast<DWORD>(options.StdinText.size()), &written, nullptr);
    stdinWrite.Close();
  }
  RunResult result;
  if (stdoutRead.IsOpen()) {
    result.Stdout = ReadToEnd(stdoutRead.Get());
  }
  result.Stderr = ReadToEnd(stderrRead.Get());
  Check(::WaitForSingleObject(processHandle.Get(), 60000) == WAIT_OBJECT_0, "WaitForSingleObject");
  DWORD exitCode = 0;
  Check(::GetExitCodeProcess(processHandle.Get(), &exitCode), "GetExitCodeProcess");
  result.ExitStatus = static_cast<int>(exitCode);
  if (options.StdoutKind == Output::File) {
    Handle file(::CreateFileA(stdoutFile.string().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    result.Stdout = ReadToEnd(file.Get());
    file.Close();
    std::filesystem::remove(stdoutFile);
  }
  return result;
}

}  // namespace bulkjoin::e2e
