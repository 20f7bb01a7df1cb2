// The one exception type of the program: a failure the merge does not expect. It travels up to the
// top-level handler, which reports it and ends the run with exit status 1.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace bulkjoin {

// The names are the ones users see in the failure report.
enum class FailureKind {
  EFOpenError,
  EFCreateError,
  EWriteError,
  EReadError,
  EInOutError,
  EOutOfMemory,
};

std::string_view KindName(FailureKind kind);

class Failure : public std::runtime_error {
 public:
  // The message is `fixedText` followed by `subject` and `fixedTail`. The fixed parts are the
  // program's own texts (UTF-8 here, written in the user's character set later); the subject, such
  // as a path, is the user's bytes and is never converted.
  Failure(FailureKind kind, std::string fixedText, std::string subject, std::string fixedTail,
          const void* where);

  FailureKind Kind() const { return kind_; }
  const std::string& FixedText() const { return fixedText_; }
  const std::string& Subject() const { return subject_; }
  const std::string& FixedTail() const { return fixedTail_; }
  // The code address at which the failure was raised.
  const void* Where() const { return where_; }

 private:
  FailureKind kind_;
  std::string fixedText_;
  std::string subject_;
  std::string fixedTail_;
  const void* where_;
};

// Throws a Failure that records the caller's code address.
[[noreturn]] void Fail(FailureKind kind, std::string fixedText, std::string subject = {},
                       std::string fixedTail = {});

}  // namespace bulkjoin
