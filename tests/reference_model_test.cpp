// SPDX-License-Identifier: MIT
// The conversion against the plain model of its rules.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "conversion_model.h"
#include "staging/byte_classes.h"

namespace travolen {
namespace {

const char *width_name(TextWidth width) {
  switch (width) {
    case TextWidth::portable:
      return "portable";
    case TextWidth::sse2:
      return "SSE2";
    case TextWidth::ssse3:
      return "SSSE3";
    case TextWidth::avx2:
      return "AVX2";
    case TextWidth::avx512:
      return "AVX-512";
  }
  return "?";
}

// Runs `check` once for every width of the text code that the build has
// and the processor runs, each forced in turn, and puts the run's own back.
template <typename Check>
void for_each_width(Check check) {
  const TextWidth own = text_width();
  for (TextWidth width : kTextWidths) {
    if (!force_text_width(width)) continue;
    SCOPED_TRACE(width_name(width));
    check();
  }
  force_text_width(own);
}

// Converts `input` read in steps of several sizes, into buffers of several
// sizes (small ones cut lines into pieces and grow for long tokens), and
// compares each result, and what the conversion found, with the model's.
void expect_like_model_now(const std::string &input, frame_t new_total, const std::string &what) {
  const auto [status, expected] = model_convert(input, new_total);
  const std::string expected_findings = findings_text(model_findings(input));
  const std::pair<std::size_t, std::size_t> reads[] = {
      {7, kChunkSize}, {4096, kChunkSize}, {kChunkSize, kChunkSize}, {3, 64}, {kChunkSize, 100}};
  for (const auto &[step, chunk] : reads) {
    MemorySource memory{input, step};
    std::string out;
    ConvertFindings found;
    EXPECT_EQ(convert(memory_source(memory), string_sink(out), new_total, chunk, nullptr, nullptr,
                      &found),
              status)
        << what;
    if (status == ConvertStatus::ok) {
      ASSERT_EQ(out, expected) << what << ", read " << step << " bytes at a time into " << chunk;
      ASSERT_EQ(findings_text(found), expected_findings)
          << what << ", read " << step << " bytes at a time into " << chunk;
    }
  }
}

// expect_like_model_now for every width.
void expect_like_model(const std::string &input, frame_t new_total, const std::string &what) {
  for_each_width([&] { expect_like_model_now(input, new_total, what); });
}

// `size` bytes of `filler` over and over: what puts a case at an offset.
std::string filled(const std::string &filler, std::size_t size) {
  std::string text;
  while (text.size() < size) text += filler;
  text.resize(size);
  return text;
}

TEST(ReferenceModel, OneLongLineConvertsLikeManyShortOnes) {
  std::string entries;
  for (int i = 0; i < 40000; ++i) {
    entries += "FRAMES " + std::to_string(i % 7 == 0 ? 1 : 2 + i % 50) + " " +
               std::to_string(3 + i % 60) + (i % 5 == 0 ? "   " : " ") + "POSITION 1.5 -2 ";
  }
  expect_like_model("STAGE\r\nMAXFRAMES 60\r\n" + entries + "\r\n", 180, "one long line");
  expect_like_model("STAGE\r\nMAXFRAMES 60\r\n" + entries, 40, "one long last line");
}

TEST(ReferenceModel, LinesTooLongToHoldConvertInPieces) {
  // Entries, chains of keywords and runs of spaces everywhere, so that the
  // pieces are cut next to them in every way.
  const std::string words[] = {"FRAMES", "FRAMES", "1", "22", "-5", "x", "FRAMESX", "\t7"};
  std::mt19937 random(60);
  for (int round = 0; round < 3; ++round) {
    std::string input = "STAGE\r\nMAXFRAMES 60\r\n";
    while (input.size() < 3 * kChunkSize) {
      input += words[random() % std::size(words)];
      input += std::string(1 + random() % 3, ' ');
      if (random() % 200000 == 0) input += "\r\n";
    }
    const std::string expected = model_convert(input, 180).second;
    for_each_width([&] {
      for (std::size_t step : {std::size_t{4093}, std::size_t{65536}, kChunkSize}) {
        MemorySource memory{input, step};
        std::string out;
        ASSERT_EQ(convert(memory_source(memory), string_sink(out), 180), ConvertStatus::ok);
        ASSERT_EQ(out, expected) << "round " << round << ", step " << step;
      }
    });
    if (HasFatalFailure()) return;
  }
}

TEST(ReferenceModel, WordsAndSpacesOfAnyLengthConvertLikeShortOnes) {
  // Longer than any buffer: a word, an entry's number (digits, a sign, white
  // space, what ends its digits), a run of spaces; in the header and the
  // body, where the writer must tell a keyword from the text around it.
  const std::string long_word(3 * kChunkSize + 11, 'w');
  const std::string long_digits(2 * kChunkSize + 5, '7');
  const std::string long_spaces(2 * kChunkSize + 3, ' ');
  const std::string tabs(kChunkSize + 1, '\t');
  const std::string header = "STAGE\r\nMAXFRAMES 60\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"a long word", header + "A " + long_word + " B\r\nFRAMES 2 30\r\n"},
      {"a long word at a line's end", header + long_word + "\r\n" + long_word + " \r\n"},
      {"a long word ending in the keyword", header + long_word + "FRAMES 1 30\r\n"},
      {"a long word, then an entry", header + long_word + " FRAMES 1 30 FRAMES 31 60\r\n"},
      {"the keyword, then a long word", header + "FRAMES " + long_word + " 30 x\r\n"},
      {"long digits as the start", header + "FRAMES " + long_digits + " 30\r\n"},
      {"long digits as the end", header + "FRAMES 1 -" + long_digits + "\r\nFRAMES 2 40\r\n"},
      {"long digits, then more", header + "FRAMES 1 " + long_digits + "x" + long_word + "\r\n"},
      {"a long white space before digits", header + "FRAMES 1 " + tabs + "+45\r\n"},
      {"an entry's number, then a long word",
       header + "FRAMES 1 FRAMES " + long_word + " FRAMES 2 9\r\n"},
      {"long spaces", header + "A" + long_spaces + "B" + long_spaces + "\r\n" + long_spaces},
      {"long spaces around an entry",
       header + "FRAMES" + long_spaces + "1" + long_spaces + "30" + long_spaces + "\r\n"},
      {"an entry cut short by the line end", header + "FRAMES " + long_digits + "\r\n"},
      {"a long first word", long_word + "\r\nMAXFRAMES 60\r\n"},
      {"a long first line", "STAGE " + long_word + long_spaces + "\r\nH 60\r\nFRAMES 1 30\r\n"},
      {"a long word before the total", "STAGE\r\n" + long_word + " 60\r\nFRAMES 1 30\r\n"},
      {"a long total", "STAGE\r\nH " + long_digits + "60 x\r\nFRAMES 1 30\r\n"},
      {"long spaces in the header", "STAGE" + long_spaces + "\r\n" + long_spaces + "H" +
                                        long_spaces + "60" + long_spaces + "\r\nFRAMES 1 3\r\n"},
  };
  for (const auto &[what, input] : cases) {
    expect_like_model(input, 180, what);
    if (HasFailure()) return;
  }
}

TEST(ReferenceModel, AgreesAcrossBlockEdgesAndPieceCuts) {
  // Each thing that the block writer or the piece cutter treats apart,
  // put at every offset around the first two block edges and the piece
  // thresholds of the small buffers (half of 64 and of 100 bytes).
  const std::string things[] = {"FRAMES 1 30", "FRAMES 31 60", "\r\n",           "      ",
                                "\n",          "FRAMES\r\n",   "x\r\nFRAMES 5 9"};
  const std::string fillers[] = {"y", " ", "y "};
  for (const std::string &thing : things) {
    for (const std::string &filler : fillers) {
      for (std::size_t offset = 0; offset < 140; ++offset) {
        std::string body = filled(filler, offset);
        body += thing + " z FRAMES 2 7\r\n";
        expect_like_model(
            "STAGE\r\nMAXFRAMES 60\r\n" + body, 180,
            "\"" + thing + "\" at " + std::to_string(offset) + " after \"" + filler + "\"");
        if (HasFailure()) return;
      }
    }
  }
}

TEST(ReferenceModel, AgreesAroundTheStepsOfTheCommonText) {
  // What the 32-byte steps of the common text treat apart, at every place
  // in and around the first three steps: line ends (with a CR or without,
  // or a CR alone), runs of spaces, lines of spaces and empty lines, tabs,
  // words that begin like the keyword or are like it, entries and a word
  // longer than a step. Text around them so that whole steps run before
  // and after.
  const std::string things[] = {"x\r\n",
                                "x\n",
                                "a\rb",
                                "       ",
                                "\r\n\r\n",
                                "   \r\n  \r\n",
                                "\n\n\n",
                                "\tx\t",
                                "F\r\n",
                                "frames\r\n",
                                "\tFRAMES 2 3",
                                "FRAMESX",
                                "FRAMES 1 30  \r\n",
                                "fRAMES 1 30",
                                "\tRAMES 1 30",
                                "FRAMES 31 60\n",
                                "ff Ff F",
                                std::string(70, 'w') + "\r\n"};
  const std::string fillers[] = {"y", " ", "y  ", "\r\n"};
  const std::string tail = "  POSITION -51.391 215.720 88.645\r\n  ALIGN 0.0 0.0 263.5\r\n";
  for (const std::string &thing : things) {
    for (const std::string &filler : fillers) {
      for (std::size_t offset = 0; offset < 100; ++offset) {
        const std::string body = filled(filler, offset);
        expect_like_model(
            "STAGE\r\nMAXFRAMES 60\r\n" + body + thing + tail + tail, 180,
            "\"" + thing + "\" at " + std::to_string(offset) + " after \"" + filler + "\"");
        if (HasFailure()) return;
      }
    }
  }
}

TEST(ReferenceModel, AgreesOnEntriesBackToBackAcrossStretchesOfTheCommonText) {
  // Lines of many short entries one after another, each followed at once
  // by the next or by a word that only looks like one, long enough to run
  // over several stretches of the common text and its output margin, with
  // numbers that grow as they are rescaled, at every offset of a step.
  const std::string runs[] = {"FRAMES 9 9 ",
                              "FRAMES 1 9\r\n",
                              "FRAMES 8 9 FRAMESX ",
                              "FRAMES 2 3 \tFRAMES 4 5 ",
                              "FRAMES 65545 9 ",
                              "FRAMES 1 2  frames 3 4 ",
                              "FRAMES 1 2\rFRAMES 3 4 ",
                              "FRAMES 5 6 F FRAMES 7 8  "};
  const std::string fillers[] = {"y", " "};
  for (const std::string &run : runs) {
    for (const std::string &filler : fillers) {
      for (std::size_t offset = 0; offset < 64; ++offset) {
        std::string body = filled(filler, offset);
        while (body.size() < 1400) body += run;
        for (const char *end : {"\r\n", "FRAMES 3 9"}) {
          expect_like_model("STAGE\r\nMAXFRAMES 9\r\n" + body + end, 30000,
                            "\"" + run + "\" after " + std::to_string(offset) + " of \"" + filler +
                                "\", then \"" + end + "\"");
          if (HasFailure()) return;
        }
      }
    }
  }
}

TEST(ReferenceModel, AgreesOnRandomText) {
  // Bytes that matter to the rules, and a few that do not.
  const std::string alphabet = "FRAMES     \n\n\r\t0123456789-+x\x1a\v";
  std::mt19937 random(1995);
  for (int round = 0; round < 3000; ++round) {
    std::string input = round % 3 == 0 ? "STAGE\nH 60\n" : "STAGE\r\nMAXFRAMES 7\r\n";
    const std::size_t size = random() % (round % 50 == 0 ? 20000 : 300);
    for (std::size_t i = 0; i < size; ++i) {
      input += random() % 8 == 0 ? std::string("FRAMES ")
                                 : std::string(1, alphabet[random() % alphabet.size()]);
    }
    expect_like_model(input, static_cast<frame_t>(2 + random() % 400),
                      "round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

TEST(ReferenceModel, AgreesOnEntriesOfEveryNumberForm) {
  // The numbers an entry may have: plain digits of every length (those
  // read eight at a time, and past that, where the value wraps), signs,
  // leading zeros, digits that go on with other bytes, white space before
  // them, more spaces between them, ends past the kept ones and below 0,
  // and what follows them (a space, a line end, the text's end).
  const std::string numbers[] = {
      "1",        "2",         "9",        "10",         "99",       "120",
      "600",      "4095",      "4096",     "32767",      "65536",    "70000",
      "12345678", "123456789", "99999999", "4294967297", "00000007", "000000000007",
      "-5",       "+30",       "-0",       "",           "1x",       "3\t",
      "\t12",     "\v7",       "7-",       "65535",      "32768",    "1234567"};
  const std::string gaps[] = {" ", " ", " ", "  ", "\t", " \t"};
  const std::string ends[] = {" ", "\r\n", "\n", "  x\r\n", "\r\nFRAMES 1 2\r\n", ""};
  std::mt19937 random(240);
  for (int round = 0; round < 400; ++round) {
    std::string input = "STAGE\r\nMAXFRAMES 600\r\n";
    for (std::size_t i = 0, size = 1 + random() % 40; i < size; ++i) {
      input += std::string(random() % 3, ' ') + "FRAMES" + gaps[random() % std::size(gaps)];
      input += numbers[random() % std::size(numbers)] + gaps[random() % std::size(gaps)];
      input += numbers[random() % std::size(numbers)] + ends[random() % std::size(ends)];
    }
    expect_like_model(input, static_cast<frame_t>(random() % 3 == 0 ? 30000 : 2 + random() % 4000),
                      "round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

TEST(ReferenceModel, FindsTheTextAfterACtrlZAndTheWordsLikeFrames) {
  // Words that are entries, words like them (a tab before, another case,
  // a tab after), words that are neither, Ctrl-Z bytes and line ends.
  const std::string words[] = {"FRAMES ",    "frames ",  "\tFRAMES ", "Frames\t", "FRAMES\tx ",
                               "\t\tfRaMeS", "FRAMESX ", "xframes ",  "FRAME ",   "1 ",
                               "\t",         " ",        "\n",        "\r\n",     "\x1a"};
  std::mt19937 random(26);
  for (int round = 0; round < 2000; ++round) {
    std::string input = "STAGE\r\nMAXFRAMES 60\r\n";
    for (std::size_t i = 0, size = random() % 60; i < size; ++i) {
      const std::string &word = words[random() % std::size(words)];
      // Fewer Ctrl-Z bytes, so that most texts have lines after the first.
      if (word != "\x1a" || random() % 4 == 0) input += word;
    }
    expect_like_model(input, static_cast<frame_t>(2 + random() % 400),
                      "round " + std::to_string(round));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace travolen