// The process's command line as Windows hands it over: one text, split by the program itself. A
// portable function, so that its rules are tested on every host; the Win32 side calls it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bulkjoin {

// The arguments after the program's own name. Bytes 1 to 32 separate arguments; a double quote
// takes what follows literally, up to the next double quote or the end, and quoted and unquoted
// pieces that touch form one argument. There is no escape character. An argument of just "" is
// skipped like a separator, and so is any argument that ends up empty. A text that starts with a
// separator has an empty program name, as Microsoft's C runtime reads it: a launcher that passes
// only the arguments keeps the first one.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);
// The same rules over the system's UTF-16 text, character for byte.
std::vector<std::wstring> SplitCommandLine(std::wstring_view commandLine);

}  // namespace bulkjoin
