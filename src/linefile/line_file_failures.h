// The failures of reading and writing line files that more than one part of this folder raises,
// so that each text the user sees is written once.
#pragma once

#include <string>

namespace bulkjoin {

// EReadError: the file at `path` opened but could not be read, or changed while the run held it.
[[noreturn]] void FailRead(const std::string& path);
// EWriteError: the output refused bytes, or lost them when it was closed.
[[noreturn]] void FailWrite();
// EInOutError: the process has no handle left to open a file with.
[[noreturn]] void FailTooManyOpen();

}  // namespace bulkjoin
