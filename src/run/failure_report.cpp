/*
 * Builds a failure's message as a list of text pieces, keeping its subject apart from the fixed
 * French wording around it.
 */
#include "run/failure_report.h"

#include <cstdio>
#include <string>

#include "failure/french_texts.h"

namespace bulkjoin {

std::vector<TextPiece> FailureReport(const Failure& failure, const TextPiece& moduleName,
                                     std::uint32_t codeOffset) {
  // Eight hexadecimal digits and the NUL: 0x1A2B gives 00001A2B, and no 32-bit offset needs more.
  char offset[9];
  std::snprintf(offset, sizeof offset, "%08X", static_cast<unsigned>(codeOffset));
  // The final period goes after the message's last byte, whichever piece holds it.
  const std::string& last = !failure.FixedTail().empty() ? failure.FixedTail()
                            : !failure.Subject().empty() ? failure.Subject()
                                                         : failure.FixedText();
  // No second period after one already there, and none when all three parts are empty.
  const bool period = !last.empty() && last.back() != '.';
  return {
      {french::Exception + std::string(KindName(failure.Kind())) + french::InModule, true},
      moduleName,
      {french::At + std::string(offset) + ".\n" + failure.FixedText(), true},
      {failure.Subject(), false},
      {failure.FixedTail() + (period ? "." : "") + "\r\n", true},
  };
}

}  // namespace bulkjoin
