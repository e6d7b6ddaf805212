#include "command_line.h"

namespace travolen {

namespace {

bool is_frame_argument(std::string_view arg) {
  return !arg.empty() && arg.front() == '-';
}

frame_t frame_count(std::string_view arg) {
  return parse_number(arg.substr(1));
}

}  // namespace

ArgumentsStatus parse_arguments(int count, const char *const *args, Arguments &parsed) {
  if (count < 2) return ArgumentsStatus::usage;
  parsed.in_name = args[0];
  const std::string_view second = args[1];
  if (is_frame_argument(second)) {
    parsed.out_name = parsed.in_name;
    parsed.new_total = frame_count(second);
  } else {
    if (count < 3 || !is_frame_argument(args[2])) return ArgumentsStatus::usage;
    parsed.out_name = second;
    parsed.new_total = frame_count(args[2]);
  }
  return parsed.new_total < 2 ? ArgumentsStatus::too_few_frames : ArgumentsStatus::ok;
}

}  // namespace travolen
