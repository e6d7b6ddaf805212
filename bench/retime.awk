# SPDX-License-Identifier: MIT
# The same retiming as travolen, written the obvious way in awk: the peer
# the benchmark compares against.
#   awk -v frames=N -f retime.awk IN > OUT
# It keeps the ratio in double precision, so its rounding can differ from
# travolen's single-precision ratio; on ratios that are exact (the
# benchmark uses 4) the outputs are the same byte for byte.
BEGIN { ORS = "\r\n" }

function ceiling(x) { return (x == int(x) || x < 0) ? int(x) : int(x) + 1 }

function scaled_end(end,    e) {
  e = ceiling(end * ratio)
  return e > frames ? frames : e
}

function rescale(start, end) {
  if (start != 1 && end == 1) return
  out_start = (start == 1) ? 1 : prev_end + 1
  out_end = scaled_end(end)
  prev_end = (out_end == frames) ? 0 : out_end
}

{ gsub(/\r/, "") }

NR == 1 {
  if ($1 != "STAGE") exit 1
  print "STAGE "
  next
}

NR == 2 {
  ratio = frames / $2
  print $1 " " frames " "
  next
}

{
  line = $0
  sub(/^ +/, "", line)
  if (line == "") { print ($0 == "" ? "" : " "); next }
  n = split(line, token, / +/)
  text = ""
  for (i = 1; i <= n; i++) {
    if (token[i] != "FRAMES") { text = text token[i] " "; continue }
    rescale(token[i + 1] + 0, token[i + 2] + 0)
    i += 2
    text = text "FRAMES " out_start " " out_end " "
  }
  print text
}
