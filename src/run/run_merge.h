// The program's whole life: banner, choice of the deck, reading, expansion, writing, final status
// and the final wait. Returns the process exit status.
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace bulkjoin {

inline constexpr std::string_view OutputPathSuffix = ".bdf";

// The first argument that asks for several decks, each merged in turn: what the "Send To" shortcut
// puts before the files that Explorer adds. No Windows file can be named so (the asterisks), so
// that a deck dropped on the program itself never reads as it.
inline constexpr std::string_view DeckListMarker = "*decks*";

// The program's version, as the build gives it from the project's.
inline constexpr std::string_view ProgramVersion = BULKJOIN_VERSION;

int RunMerge(Host& host);

}  // namespace bulkjoin
