/*
 * Turns failure kinds into the names a report shows and raises the program's exception. Fail packs
 * the text parts and its own return address into a Failure, which gives the parts back separately.
 */
#include "failure/failure.h"

#include <utility>

namespace bulkjoin {

std::string_view KindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::EFOpenError:
      return "EFOpenError";
    case FailureKind::EFCreateError:
      return "EFCreateError";
    case FailureKind::EWriteError:
      return "EWriteError";
    case FailureKind::EReadError:
      return "EReadError";
    case FailureKind::EInOutError:
      return "EInOutError";
    case FailureKind::EOutOfMemory:
      return "EOutOfMemory";
  }
  // Reached only by a value outside the enumerators.
  return "Exception";
}

// The base class is initialised first, so the message is joined from the three parts before they
// are moved into the members.
Failure::Failure(FailureKind kind, std::string fixedText, std::string subject,
                 std::string fixedTail, const void* where)
    : std::runtime_error(fixedText + subject + fixedTail),
      kind_(kind),
      fixedText_(std::move(fixedText)),
      subject_(std::move(subject)),
      fixedTail_(std::move(fixedTail)),
      where_(where) {}

// Kept out of line so that the return address is the point of failure in the caller.
[[gnu::noinline]] void Fail(FailureKind kind, std::string fixedText, std::string subject,
                            std::string fixedTail) {
  throw Failure(kind, std::move(fixedText), std::move(subject), std::move(fixedTail),
                __builtin_return_address(0));
}

}  // namespace bulkjoin
