#include "messages.h"

#include <cstdlib>

namespace travolen {

void print_banner() {
  std::fwrite(kBanner.data(), 1, kBanner.size(), stdout);
}

std::string cannot_open_input(std::string_view in_name) {
  std::string message = "Cannot open input file ";
  for (char c : in_name) message += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return message;
}

void fatal(int status, std::string_view message, std::FILE *to) {
  std::fwrite(message.data(), 1, message.size(), to);
  std::fputc('\n', to);
  std::exit(status);
}

}  // namespace travolen
