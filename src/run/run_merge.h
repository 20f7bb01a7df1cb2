// The program's whole life: banner, choice of the deck, reading, expansion, writing, final status
// and the final wait. Returns the process exit status.
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace bulkjoin {

inline constexpr std::string_view OutputPathSuffix = ".bdf";

int RunMerge(Host& host);

}  // namespace bulkjoin
