# The one place that names the clang release used for fuzzing and the static checks; sourced by the
# scripts that need it. Debian 12 ships clang 14 with its libFuzzer and sanitizer runtimes.
clang_version=14
export CC=clang-$clang_version CXX=clang++-$clang_version
