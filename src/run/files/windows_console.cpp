// SPDX-License-Identifier: MIT
// The start of a run on Windows: the console set to pass bytes as they
// are, and the arguments read from the wide command line. A console event
// ends a run without a handler: nothing is noted for one, and the run's
// one thread needs no signal kept off it.
#include "windows_shared.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace travolen {

std::vector<std::string> start_run(int /*argc*/, char ** /*argv*/) {
  // The console text is the same bytes as on other systems: LF, not CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::vector<std::string> words;
  int count = 0;
  wchar_t **given = CommandLineToArgvW(GetCommandLineW(), &count);
  if (given == nullptr) return words;
  for (int i = 1; i < count; ++i) words.push_back(utf8(given[i]));
  LocalFree(given);
  return words;
}

void keep_ending_signals_off_this_thread() {
  // The run has one thread here.
}

}  // namespace travolen
