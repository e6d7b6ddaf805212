// SPDX-License-Identifier: MIT
// The conversion's rules written the plain way, for tests and the fuzzer to
// hold the fast code to: the whole text in memory, CRs dropped, cut at the
// first Ctrl-Z, split into lines, and each line taken token by token.
#ifndef TRAVOLEN_CONVERSION_MODEL_H
#define TRAVOLEN_CONVERSION_MODEL_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory_io.h"
#include "run/convert.h"

namespace travolen {

// The input's lines after the text rules, without their newlines.
std::vector<std::string> model_lines(std::string_view input);

// The status the conversion should end with, and on success its output.
std::pair<ConvertStatus, std::string> model_convert(std::string_view input, frame_t new_total);

// What a conversion that ends `ok` should find: its entries, the text after
// the first Ctrl-Z, and the words of the body like FRAMES, each word taken
// whole.
ConvertFindings model_findings(std::string_view input);

// The findings as text, for tests to compare and show.
std::string findings_text(const ConvertFindings &found);

}  // namespace travolen

#endif
