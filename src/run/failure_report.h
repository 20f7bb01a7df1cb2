// The report that ends a failed run, in the platform's words.
#pragma once

#include <cstdint>
#include <vector>

#include "failure/failure.h"
#include "platform/platform.h"

namespace bulkjoin {

// "Exception <kind> dans le module <module> à <offset>." LF, then the message with a final "."
// and CR LF: the program's own words, held in UTF-8, and the failure's subject (a path), the user's
// bytes, as pieces that the console shows each as the user reads it.
std::vector<TextPiece> FailureReport(const Failure& failure, const TextPiece& moduleName,
                                     std::uint32_t codeOffset);

}  // namespace bulkjoin
