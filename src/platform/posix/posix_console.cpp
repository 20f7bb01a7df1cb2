/*
 * Serves the program's console input and output over descriptors 0 to 2. Construction comes first:
 * it notes whether input and output were open at the start, and reading and the output query
 * consult those flags. Text is joined into one byte string and written whole, and a failed read or
 * write leaves as a code from SystemCode rather than a raw errno.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/fd.h"
#include "platform/posix/posix_parts.h"

namespace bulkjoin::posix {

namespace {

// Some errno values equal codes of the table that mean something else (EIO is 5, "access
// denied"); they take the Windows code of the same meaning instead.
constexpr int DeviceError = 1117;          // ERROR_IO_DEVICE
constexpr int NetworkDown = 10050;         // WSAENETDOWN
constexpr int NetworkUnreachable = 10051;  // WSAENETUNREACH
constexpr int AlreadyConnected = 10056;    // WSAEISCONN
constexpr int ConnectionReset = 10054;     // WSAECONNRESET, errno 104 like a lost standard input
constexpr int NoBufferSpace = 10055;       // WSAENOBUFS, errno 105 like a lost standard output

// Tells whether `fd` was open on entry. A closed one is filled with /dev/null, or a file opened
// later could take its number and receive console traffic. With only 0 closed, open returns 0
// itself, so there is nothing to duplicate.
bool HoldStandardDescriptor(int fd) {
  if (::fcntl(fd, F_GETFD) >= 0) {
    return true;
  }
  const int placeholder = ::open("/dev/null", O_RDWR);
  if (placeholder >= 0 && placeholder != fd) {
    ::dup2(placeholder, fd);
    ::close(placeholder);
  }
  return false;
}

}  // namespace

int SystemCode(int error) {
  switch (error) {
    case ENOENT:
      return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
      return 3;
    case EMFILE:
    case ENFILE:
      return 4;
    case EACCES:
    case EPERM:
    case EROFS:
      return 5;
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
      return 101;
    case EIO:
      return DeviceError;
    case ENETDOWN:
      return NetworkDown;
    // On Linux this errno is 101, which would otherwise read as the full-disk code above.
    case ENETUNREACH:
      return NetworkUnreachable;
    case EISCONN:
      return AlreadyConnected;
    case ECONNRESET:
      return ConnectionReset;
    case ENOBUFS:
      return NoBufferSpace;
    default:
      return error;
  }
}

PosixConsole::PosixConsole()
    : inputOpen_(HoldStandardDescriptor(STDIN_FILENO)),
      outputOpen_(HoldStandardDescriptor(STDOUT_FILENO)) {
  HoldStandardDescriptor(STDERR_FILENO);
}

int PosixConsole::QueryOutputKind(OutputKind& kind) {
  struct stat info;
  if (!outputOpen_ || ::fstat(STDOUT_FILENO, &info) != 0) {
    return OutputUnavailable;
  }
  // Asked before the mode test, since a terminal is a character device too and would pass as
  // FileOrPipe.
  if (::isatty(STDOUT_FILENO)) {
    kind = OutputKind::Console;
    return 0;
  }
  if (S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) ||
      S_ISCHR(info.st_mode)) {
    kind = OutputKind::FileOrPipe;
    return 0;
  }
  return OutputUnavailable;
}

int PosixConsole::Write(std::string_view bytes) {
  const int error = WriteAll(STDOUT_FILENO, bytes.data(), bytes.size());
  return error == 0 ? 0 : SystemCode(error);
}

int PosixConsole::WriteText(const std::vector<TextPiece>& text) {
  std::string bytes;
  for (const TextPiece& piece : text) {
    bytes += piece.Own && !utf8_ ? OwnTextInLatin1(piece.Text) : piece.Text;
  }
  return Write(bytes);
}

// Returns 0 both for a byte and for the end of input; at the end `byte` is left empty.
int PosixConsole::ReadByte(std::optional<unsigned char>& byte) {
  if (!inputOpen_) {
    return InputUnavailable;
  }
  for (;;) {
    unsigned char got;
    const ssize_t count = ::read(STDIN_FILENO, &got, 1);
    if (count == 1) {
      byte = got;
      return 0;
    }
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0 && WouldBlock(errno)) {
      if (!WaitUntilReady(STDIN_FILENO, POLLIN)) {
        return SystemCode(errno);
      }
      continue;
    }
    if (count == 0 || errno == EPIPE) {
      byte.reset();
      return 0;
    }
    return SystemCode(errno);
  }
}

}  // namespace bulkjoin::posix
