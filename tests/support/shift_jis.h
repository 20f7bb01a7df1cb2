// The Shift-JIS code page as name cleaning sees it: the bytes that open a two-byte character. Its
// second bytes include the backslash and the ASCII letters, which makes it the hard case.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace bulkjoin::testing {

inline CodePage ShiftJis() {
  CodePage code;
  for (int byte = 0x81; byte <= 0xFC; ++byte) {
    code.LeadBytes[static_cast<std::size_t>(byte)] = byte <= 0x9F || byte >= 0xE0;
  }
  return code;
}

}  // namespace bulkjoin::testing
