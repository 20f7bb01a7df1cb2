// The file choosers of both hosts in a real display server: the desktop's chooser on Linux and the
// Windows file-open dialog under Wine, each used the way a user does, at the keyboard. The
// program is started without an argument; the test waits for the chooser's window, types or
// pastes a path and presses Enter, or presses Escape.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "expected_transcript.h"
#include "temp_folder.h"
#include "virtual_desktop.h"

namespace bulkjoin::desktop {
namespace {

namespace fs = std::filesystem;

// A GTK program's or Wine's first start on a busy machine takes seconds, not minutes.
constexpr Seconds WindowLimit{60};
constexpr Seconds RunLimit{60};

const std::string Cancelled = testing::ExpectedTranscript().Choosing();

enum class Side { Linux, Windows };

std::string SideName(const ::testing::TestParamInfo<Side>& info) {
  return info.param == Side::Linux ? "Zenity" : "GetOpenFileName";
}
void PrintTo(Side side, std::ostream* out) {
  *out << (side == Side::Linux ? "the Linux program" : "the Windows program under Wine");
}

// The Windows program, cross-built, when the build was told where it is.
std::vector<Side> WindowsSides() {
  return std::string(BULKJOIN_WINDOWS_PROGRAM).empty() ? std::vector<Side>{}
                                                       : std::vector<Side>{Side::Windows};
}

class DesktopChooser : public ::testing::TestWithParam<Side> {
 protected:
  static void SetUpTestSuite() {
    UsePrivateHome();
    try {
      display_ = std::make_unique<VirtualDisplay>();
    } catch (const std::exception& failure) {
      displayFailure_ = failure.what();
    }
  }
  static void TearDownTestSuite() {
    if (winePrepared_) {
      try {
        RunTool({"wineserver", "-k"}, WineEnvironment(), Seconds(30));
      } catch (const std::exception&) {
        // The server is gone already.
      }
    }
    display_.reset();
  }

  void SetUp() override {
    ASSERT_NE(display_, nullptr) << displayFailure_;
    if (GetParam() == Side::Windows) {
      PrepareWine();
    }
  }

  // A home of the suite's own for every program it starts, the X server included: GTK records each
  // file chosen in ~/.local/share/recently-used.xbel, and Wine puts menu entries and file types
  // under ~/.local and ~/.config.
  static void UsePrivateHome() {
    const std::string home = BULKJOIN_DESKTOP_WORK "/home";
    const std::pair<const char*, std::string> folders[] = {
        {"HOME", home},
        {"XDG_CONFIG_HOME", home + "/.config"},
        {"XDG_DATA_HOME", home + "/.local/share"},
        {"XDG_CACHE_HOME", home + "/.cache"},
        {"XDG_STATE_HOME", home + "/.local/state"},
        {"XDG_RUNTIME_DIR", home + "/runtime"}};
    for (const auto& [name, folder] : folders) {
      fs::create_directories(folder);
      ::setenv(name, folder.c_str(), 1);
    }
    // As the runtime folder must be, for the session services that GTK may start.
    fs::permissions(home + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
  }

  // A Wine prefix of the build's own, and one persistent server on this display for the suite.
  static std::vector<std::string> WineEnvironment() {
    return {"WINEPREFIX=" BULKJOIN_DESKTOP_WORK "/wine", "WINEDEBUG=-all",
            "WINEDLLOVERRIDES=mscoree,mshtml=", "DISPLAY=" + display_->Name()};
  }
  static void PrepareWine() {
    if (winePrepared_) {
      return;
    }
    // Debian keeps wine64 and wineserver out of the usual PATH.
    const char* path = std::getenv("PATH");
    ::setenv("PATH",
             (std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/lib/wine").c_str(), 1);
    fs::create_directories(BULKJOIN_DESKTOP_WORK "/wine");
    // Persistent while the suite runs, and gone a minute after a suite that was cut short.
    RunTool({"wineserver", "-p60"}, WineEnvironment(), Seconds(30));
    winePrepared_ = true;
    RunTool({"wine64", "wineboot.exe"}, WineEnvironment(), Seconds(300));
  }

  void Write(const std::string& name, const std::string& bytes) {
    testing::WriteBytes(dir_ / name, bytes);
  }
  std::string Read(const std::string& name) { return testing::ReadBytes(dir_ / name); }

  // The path of a file in the test's folder as the chooser takes it and the program prints it.
  std::string Spelled(const std::string& name) {
    std::string path = (dir_ / name).string();
    if (GetParam() == Side::Windows) {
      std::replace(path.begin(), path.end(), '/', '\\');
      path = "Z:" + path;
    }
    return path;
  }

  struct Run {
    std::unique_ptr<Process> Program;
    std::string Window;
  };

  // Starts the program without an argument and waits for its chooser's window.
  Run StartAndWaitForChooser(std::vector<std::string> environment = {}) {
    std::vector<std::string> command{BULKJOIN_PROGRAM};
    std::string windowClass = "zenity";
    if (GetParam() == Side::Windows) {
      command = {"wine64", BULKJOIN_WINDOWS_PROGRAM};
      windowClass = "bulkjoin.exe";
      for (const std::string& setting : WineEnvironment()) {
        environment.push_back(setting);
      }
    } else {
      // The accessibility bus, which this machine lacks, would only slow the chooser down.
      // Only the virtual display, never the developer's own Wayland desktop.
      environment.insert(
          environment.end(),
          {"DISPLAY=" + display_->Name(), "WAYLAND_DISPLAY=", "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"});
    }
    Run run;
    run.Program = std::make_unique<Process>(Process::Options{.Arguments = command,
                                                             .Environment = environment,
                                                             .Directory = dir_,
                                                             .Stdout = dir_ / "stdout",
                                                             .Stderr = dir_ / "stderr"});
    run.Window = display_->WaitForWindow(windowClass, WindowLimit);
    return run;
  }

  // Puts the keyboard in the field that takes a path. zenity opens it on Ctrl+L (typed letters
  // alone would start a search until it opens); the Windows dialog starts in its file-name box.
  void FocusPathField(const Run& run) {
    if (GetParam() == Side::Linux) {
      display_->Key(run.Window, "ctrl+l");
      Settle();
    }
  }
  // Lets the window catch up with keys already sent: it opens fields, completes names and fetches
  // the clipboard in the background, and Enter pressed too early finds the field unfinished.
  static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(700)); }

  // Waits for the program's end and checks its exit status and standard error.
  std::string Finish(Run& run) {
    const std::optional<int> status = run.Program->Wait(RunLimit);
    EXPECT_EQ(status, 0) << "the program did not end with exit status 0 within " << RunLimit.count()
                         << " s";
    if (GetParam() == Side::Linux) {
      // Under Wine, standard error also carries Wine's own messages.
      EXPECT_EQ(Read("stderr"), "") << "nothing the chooser prints reaches the program's own";
    }
    return Read("stdout");
  }

  static inline std::unique_ptr<VirtualDisplay> display_;
  static inline std::string displayFailure_;
  static inline bool winePrepared_ = false;
  testing::TempFolder folder_{"desktop", ::getpid()};
  const fs::path dir_ = folder_.Path();
};

TEST_P(DesktopChooser, PickedDeckIsMerged) {
  Write("deck.dat", "GRID 1\n");
  Run run = StartAndWaitForChooser();
  FocusPathField(run);
  display_->Type(run.Window, Spelled("deck.dat"));
  Settle();
  display_->Key(run.Window, "Return");
  EXPECT_EQ(Finish(run), testing::ChosenAndMerged(Spelled("deck.dat")));
  EXPECT_EQ(Read("deck.dat.bdf"), "GRID 1\r\n");
}

TEST_P(DesktopChooser, EscapeCancels) {
  Write("deck.dat", "GRID 1\n");
  Run run = StartAndWaitForChooser();
  display_->Key(run.Window, "Escape");
  EXPECT_EQ(Finish(run), Cancelled);
  EXPECT_FALSE(fs::exists(dir_ / "deck.dat.bdf"));
}

// Names outside ASCII. The Linux program, run by a user whose locale is plain C, prints the
// name's bytes as they are on the disk; the Windows program prints them in its ANSI code page (Wine
// needs a UTF-8 locale to map such names at all), with '?' for a character that the code page
// lacks. It still reads the file chosen, not its look-alike.
TEST_P(DesktopChooser, NameOutsideAsciiIsMerged) {
  Write("ml.dat", "LOOK-ALIKE\n");
  const struct {
    std::string name;     // UTF-8
    std::string windows;  // as the Windows program prints it, in code page 1252
  } cases[] = {
      {"caf\xC3\xA9.dat", "caf\xE9.dat"},
      {"m\xC5\x82.dat", "m?.dat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.name, "GRID 1\n");
    display_->SetClipboard(Spelled(c.name));
    Run run = StartAndWaitForChooser(GetParam() == Side::Linux
                                         ? std::vector<std::string>{"LC_ALL=C", "LANG=C"}
                                         : std::vector<std::string>{"LC_ALL=C.UTF-8"});
    FocusPathField(run);
    display_->Key(run.Window, "ctrl+v");
    Settle();
    display_->Key(run.Window, "Return");
    std::string transcript = testing::ChosenAndMerged(Spelled(c.name));
    if (GetParam() == Side::Windows) {
      transcript.replace(transcript.find(c.name), c.name.size(), c.windows);
      transcript.replace(transcript.find(c.name), c.name.size(), c.windows);
    }
    EXPECT_EQ(Finish(run), transcript);
    EXPECT_EQ(Read(c.name + ".bdf"), "GRID 1\r\n");
    EXPECT_FALSE(fs::exists(dir_ / "ml.dat.bdf"));
  }
}

// The dialog holds at most 259 bytes. The path is pasted whole, since the chooser's completion
// would race a long typed one. Wine's own dialog cannot take a path of more than 259 characters,
// so there it has fewer characters but more bytes: two-byte characters of the Japanese code page.
TEST_P(DesktopChooser, ChoiceLongerThanTheDialogHoldsCancels) {
  std::vector<std::string> environment;
  std::string deep;
  if (GetParam() == Side::Linux) {
    deep = std::string(200, 'd') + "/" + std::string(60, 'e') + "/deck.dat";
  } else {
    std::string kana;
    for (int i = 0; i < 75; ++i) {
      kana += "\xE3\x81\x82";  // HIRAGANA LETTER A: three bytes here, two in code page 932
    }
    deep = kana + "/" + kana + "/deck.dat";
    const fs::path locales = BULKJOIN_DESKTOP_WORK "/locale";
    if (!fs::exists(locales / "ja_JP.UTF-8")) {
      fs::create_directories(locales);
      RunTool({"localedef", "-i", "ja_JP", "-f", "UTF-8", (locales / "ja_JP.UTF-8").string()}, {},
              Seconds(120));
    }
    environment = {"LOCPATH=" + locales.string(), "LANG=ja_JP.UTF-8", "LC_ALL=ja_JP.UTF-8"};
  }
  Write(deep, "GRID 1\n");
  if (GetParam() == Side::Linux) {
    ASSERT_GT(Spelled(deep).size(), 259u);
  } else {
    // Each kana is three bytes here, one character for Wine's dialog, two bytes in the answer.
    const std::size_t kana = 150;
    ASSERT_LE(Spelled(deep).size() - 2 * kana, 259u) << "more characters than Wine's dialog takes";
    ASSERT_GT(Spelled(deep).size() - kana, 259u);
  }
  Run run = StartAndWaitForChooser(environment);
  display_->SetClipboard(Spelled(deep));
  FocusPathField(run);
  display_->Key(run.Window, "ctrl+v");
  Settle();
  display_->Key(run.Window, "Return");
  EXPECT_EQ(Finish(run), Cancelled);
  EXPECT_FALSE(fs::exists(dir_ / (deep + ".bdf")));
}

INSTANTIATE_TEST_SUITE_P(Linux, DesktopChooser, ::testing::Values(Side::Linux), SideName);
INSTANTIATE_TEST_SUITE_P(Windows, DesktopChooser, ::testing::ValuesIn(WindowsSides()), SideName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DesktopChooser);

}  // namespace
}  // namespace bulkjoin::desktop
