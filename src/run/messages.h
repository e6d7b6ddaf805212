// What the tool says on the console, and its one way out on a failure.
#ifndef TRAVOLEN_MESSAGES_H
#define TRAVOLEN_MESSAGES_H

#include <cstdio>
#include <string>
#include <string_view>

namespace travolen {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitFloatingPoint = 3;

inline constexpr std::string_view kBanner =
    "\n"
    "Travolen utility for Imagine using Imaging Staging Language.\n"
    "Version 1.0, Jan 1995\n"
    "\n";

inline constexpr std::string_view kUsage =
    "Usage:     travolen <filename> [outputfile] -<number of frames>\n"
    "Input filename should be staging file in ASCII format.\n"
    "Ex: travolen stage stage.1 -180";

void print_banner();

// "Cannot open input file NAME", the name upper-cased in ASCII only.
std::string cannot_open_input(std::string_view in_name);

// Prints `message` and a newline, then ends the process with `status`.
[[noreturn]] void fatal(int status, std::string_view message, std::FILE *to = stdout);

}  // namespace travolen

#endif
