// The output's safety on POSIX, in one place: the deck is made beside its name, written, checked,
// and put in place at once, or rolled back; the signals that end the process roll it back too.
#pragma once

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace bulkjoin::posix {

// Holds back, on this thread, the signals from outside that end the process, so that none falls
// between the temporary output and the name the handler knows it by. Helper threads start with
// them held for good: they are taken on the main thread alone.
class InterruptionsHeld {
 public:
  InterruptionsHeld();
  ~InterruptionsHeld();
  InterruptionsHeld(const InterruptionsHeld&) = delete;
  InterruptionsHeld& operator=(const InterruptionsHeld&) = delete;

 private:
  sigset_t saved_{};
};

// FileSystem::OpenOutput for a name that can reach the system.
std::unique_ptr<OutputFile> OpenOutputBeside(const std::string& path, std::int64_t expectedSize,
                                             const std::vector<FileIdentity>& keptOpen,
                                             bool& tooManyOpen);

}  // namespace bulkjoin::posix
