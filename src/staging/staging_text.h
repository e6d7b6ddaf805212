// SPDX-License-Identifier: MIT
// Reading and writing staging text: DOS text in, tokens and numbers out,
// each followed by one space, lines ended by CR LF. The one header a user
// of the text layer includes; each rule lives in one of the parts below.
//
//   text_basics.h   frame numbers, sources and sinks, the shape of an entry
//   text_reader.h   the DOS text rules (CR, Ctrl-Z, LF), lines and pieces
//   reader_lines.h  what the reader promises the block writer
//   byte_classes.h  finding spaces, line ends and keywords in a block
//   number_text.h   reading a number: the sign, white space, 16 bits
//   text_writer.h   writing tokens, numbers and line ends
//   line_writer.h   writing body text a block at a time, entries handed out
#ifndef TRAVOLEN_STAGING_TEXT_H
#define TRAVOLEN_STAGING_TEXT_H

#include "line_writer.h"
#include "number_text.h"
#include "reader_lines.h"
#include "text_basics.h"
#include "text_reader.h"
#include "text_writer.h"

#endif
