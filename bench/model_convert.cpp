// SPDX-License-Identifier: MIT
// Converts a staging file with the plain model of the rules, for the
// benchmark to check the tool's output against on its large files.
// usage: model_convert IN OUT FRAMES
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "conversion_model.h"

int main(int argc, char **argv) {
  if (argc != 4) {
    std::cerr << "usage: model_convert IN OUT FRAMES\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const auto frames = static_cast<travolen::frame_t>(std::atoi(argv[3]));
  const auto [status, output] = travolen::model_convert(text.str(), frames);
  if (status != travolen::ConvertStatus::ok) return 1;
  std::ofstream out(argv[2], std::ios::binary);
  out << output;
  return out ? 0 : 1;
}
