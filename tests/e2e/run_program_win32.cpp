#include <windows.h>

#include <cwchar>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// What the pipe holds once the process has ended, without waiting for its last writer to go.
std::string ReadWhenEnded(HANDLE pipe, HANDLE process) {
  ::WaitForSingleObject(process, 60000);
  std::string text;
  char buffer[4096];
  DWORD available = 0;
  DWORD got = 0;
  while (::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
         ::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    text.append(buffer, got);
  }
  return text;
}

std::wstring Wide(const std::string& text, UINT codePage) {
  std::wstring wide(text.size(), L'\0');
  const int length = ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()),
                                           wide.data(), static_cast<int>(wide.size()));
  wide.resize(static_cast<std::size_t>(length > 0 ? length : 0));
  return wide;
}

// This process's environment with `settings` ("NAME=value", UTF-8) in place of the variables of
// those names in any letter case, as a block for CreateProcessW; empty when there are none.
std::wstring EnvironmentBlock(const std::vector<std::string>& settings) {
  if (settings.empty()) {
    return {};
  }
  std::vector<std::wstring> entries;
  wchar_t* const current = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = current; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    entries.emplace_back(entry);
  }
  ::FreeEnvironmentStringsW(current);
  for (const std::string& setting : settings) {
    const std::wstring wide = Wide(setting, CP_UTF8);
    const std::size_t nameEnd = wide.find(L'=') + 1;  // the name and its '='
    std::erase_if(entries, [&](const std::wstring& entry) {
      return entry.size() >= nameEnd &&
             ::CompareStringOrdinal(entry.data(), static_cast<int>(nameEnd), wide.data(),
                                    static_cast<int>(nameEnd), TRUE) == CSTR_EQUAL;
    });
    entries.push_back(wide);
  }
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// A console without a window, which this process and the program it starts share. A command
// interpreter holds it open, waiting on a pipe for commands that never come, so that what the
// console shows outlives the program; it never touches the console itself.
class SharedConsole {
 public:
  SharedConsole() {
    Handle holderInput;
    MakePipe(holderInput, holderCommands_, true);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const Handle nowhere(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = holderInput.Get();
    startup.hStdOutput = nowhere.Get();
    startup.hStdError = nowhere.Get();
    PROCESS_INFORMATION process{};
    std::wstring command = L"cmd.exe /q";
    Check(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                           nullptr, nullptr, &startup, &process),
          "CreateProcessW cmd.exe");
    holder_ = Handle(process.hProcess);
    const Handle thread(process.hThread);
    ::FreeConsole();
    // The holder makes its console as it starts.
    bool attached = false;
    for (int attempt = 0; attempt < 600 && !attached; ++attempt) {
      attached = ::AttachConsole(process.dwProcessId) != FALSE;
      if (!attached) {
        ::Sleep(100);
      }
    }
    Check(attached, "AttachConsole");
    input_ = Handle(::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                  nullptr));
    output_ = Handle(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                   nullptr));
    Check(input_.IsOpen() && output_.IsOpen(), "CreateFileW CONIN$ CONOUT$");
  }
  SharedConsole(const SharedConsole&) = delete;
  SharedConsole& operator=(const SharedConsole&) = delete;
  ~SharedConsole() {
    input_.Close();
    output_.Close();
    ::FreeConsole();
    holderCommands_.Close();
    ::WaitForSingleObject(holder_.Get(), 10000);
  }

  HANDLE Input() const { return input_.Get(); }
  HANDLE Output() const { return output_.Get(); }

  // Types the text at the console's keyboard.
  void Type(const std::string& keys) {
    for (const char key : keys) {
      INPUT_RECORD records[2] = {};
      for (int i = 0; i < 2; ++i) {
        records[i].EventType = KEY_EVENT;
        records[i].Event.KeyEvent.bKeyDown = i == 0;
        records[i].Event.KeyEvent.wRepeatCount = 1;
        records[i].Event.KeyEvent.wVirtualKeyCode = key == '\r' ? VK_RETURN : 0;
        records[i].Event.KeyEvent.uChar.UnicodeChar = static_cast<unsigned char>(key);
      }
      DWORD written = 0;
      Check(::WriteConsoleInputW(input_.Get(), records, 2, &written), "WriteConsoleInputW");
    }
  }

  // What the console shows: its rows up to the cursor's, without their trailing blanks, each ended
  // by LF, in UTF-8. A line longer than a row takes two.
  std::string Shown() const {
    CONSOLE_SCREEN_BUFFER_INFO info;
    Check(::GetConsoleScreenBufferInfo(output_.Get(), &info), "GetConsoleScreenBufferInfo");
    std::wstring text;
    std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
      DWORD got = 0;
      Check(::ReadConsoleOutputCharacterW(output_.Get(), row.data(), static_cast<DWORD>(row.size()),
                                          COORD{0, y}, &got),
            "ReadConsoleOutputCharacterW");
      const std::wstring_view shown = std::wstring_view(row).substr(0, got);
      text.append(shown.substr(0, shown.find_last_not_of(L' ') + 1));
      text += L'\n';
    }
    std::string utf8(text.size() * 3, '\0');
    const int length =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(),
                              static_cast<int>(utf8.size()), nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(length > 0 ? length : 0));
    return utf8;
  }

 private:
  Handle holder_;
  Handle holderCommands_;
  Handle input_;
  Handle output_;
};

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

const HostFacts Host{"bulkjoin.exe", false, '\\', true};

int CurrentProcessId() {
  return static_cast<int>(::GetCurrentProcessId());
}

RunResult RunProgram(const RunOptions& options) {
  if (options.StdoutKind == Output::DevFull || options.FileSizeLimit || options.AddressSpaceLimit ||
      options.TerminalAnswer || options.RemoveDirectoryBeforeAnswer || options.ObserveFinalWait ||
      options.OpenedPath || options.DescriptorLimit) {
    throw std::runtime_error("run option not available on Windows");
  }
  const std::string program = ProgramPath();
  // The program gets exactly this text: nothing quotes or escapes it on the way.
  std::string commandLine = options.WithoutProgramName ? "" : "\"" + program + "\"";
  if (options.CommandLine) {
    commandLine += *options.CommandLine;
  } else {
    for (const std::string& argument : options.Arguments) {
      commandLine += " \"" + argument + "\"";
    }
  }
  // CreateProcessA would make the same UTF-16 text from ANSI bytes.
  std::wstring wideCommandLine = Wide(commandLine, options.Utf8CommandLine ? CP_UTF8 : CP_ACP);

  const bool terminal = options.StdoutKind == Output::Terminal;
  // First, before this process holds any handle that the console's holder could inherit.
  std::optional<SharedConsole> console;
  if (terminal) {
    console.emplace();
  }
  Handle stdinRead, stdinWrite, stdoutRead, stdoutWrite, stderrRead, stderrWrite;
  if (options.StdinKind == Input::Text && !terminal) {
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

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = console ? console->Input() : OrNull(stdinRead);
  startup.hStdOutput = console ? console->Output() : OrNull(stdoutWrite);
  startup.hStdError = OrNull(stderrWrite);
  PROCESS_INFORMATION process{};
  const std::wstring wideProgram = Wide(program, CP_ACP);
  const std::wstring directory = options.Directory.wstring();
  std::wstring environment = EnvironmentBlock(options.Environment);
  // Wine reports ERROR_INTERNAL_ERROR when a new process ends before its start-up is complete,
  // which happens now and then on a loaded machine. The program has not run by then, so the start
  // is simply tried again.
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    started = ::CreateProcessW(wideProgram.c_str(), wideCommandLine.data(), nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT,
                               environment.empty() ? nullptr : environment.data(),
                               directory.c_str(), &startup, &process) != 0;
    if (!started && ::GetLastError() != ERROR_INTERNAL_ERROR) {
      break;
    }
  }
  Check(started, "CreateProcessW");
  Handle processHandle(process.hProcess);
  Handle threadHandle(process.hThread);
  stdinRead.Close();
  stdoutWrite.Close();
  stderrWrite.Close();

  if (options.WhileRunning) {
    options.WhileRunning(process.dwProcessId);
  }
  if (console) {
    console->Type(options.StdinText);
  }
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
  if (stderrRead.IsOpen()) {
    // Wine starts its desktop process when a program of a console first needs it, and that process
    // may inherit the pipe and outlive the program: in a console, what the program wrote is all.
    result.Stderr = console ? ReadWhenEnded(stderrRead.Get(), processHandle.Get())
                            : ReadToEnd(stderrRead.Get());
  }
  Check(::WaitForSingleObject(processHandle.Get(), 60000) == WAIT_OBJECT_0, "WaitForSingleObject");
  DWORD exitCode = 0;
  Check(::GetExitCodeProcess(processHandle.Get(), &exitCode), "GetExitCodeProcess");
  result.ExitStatus = static_cast<int>(exitCode);
  if (console) {
    result.Stdout = console->Shown();
  }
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
