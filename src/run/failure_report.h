// The report that ends a failed run, in the platform's words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "failure/failure.h"

namespace bulkjoin {

// The program's own text (held in UTF-8) in the user's character set: UTF-8 as it is, or one byte
// per character (Latin-1, so "à" is byte 224) otherwise.
std::string InUserCharset(std::string_view text, bool utf8);

// "Exception <kind> dans le module <module> à <offset>." LF, then the message with a final "."
// and CR LF.
std::string FailureReport(const Failure& failure, std::string_view moduleName,
                          std::uint32_t codeOffset, bool utf8);

}  // namespace bulkjoin
