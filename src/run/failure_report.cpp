#include "run/failure_report.h"

#include <cstdio>

#include "failure/french_texts.h"

namespace bulkjoin {

std::string InUserCharset(std::string_view text, bool utf8) {
  if (utf8) {
    return std::string(text);
  }
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Two-byte sequences C2 xx and C3 xx are U+0080 to U+00FF, one Latin-1 byte each.
    if ((lead == 0xC2 || lead == 0xC3) && i + 1 < text.size()) {
      const auto trail = static_cast<unsigned char>(text[i + 1]);
      bytes += static_cast<char>(((lead & 0x03) << 6) | (trail & 0x3F));
      ++i;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

std::string FailureReport(const Failure& failure, std::string_view moduleName,
                          std::uint32_t codeOffset, bool utf8) {
  char offset[9];
  std::snprintf(offset, sizeof offset, "%08X", static_cast<unsigned>(codeOffset));
  std::string message = InUserCharset(failure.FixedText(), utf8) + failure.Subject() +
                        InUserCharset(failure.FixedTail(), utf8);
  if (!message.empty() && message.back() != '.') {
    message += '.';
  }
  return french::Exception + std::string(KindName(failure.Kind())) + french::InModule +
         std::string(moduleName) + InUserCharset(french::At, utf8) + offset + ".\n" + message +
         "\r\n";
}

}  // namespace bulkjoin
