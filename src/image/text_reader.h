// SPDX-License-Identifier: LGPL-2.1-or-later
// TextReader: the line and number reading shared by the array text form and the capture
// file reader. Numbers are parsed by hand (never through the host's locale), lines are read
// in bounded pieces so a file without line feeds cannot make a line grow without limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

class TextReader {
 public:
  // The stream stays owned by the caller. The reader reads ahead in large blocks; when it is
  // destroyed it puts the stream back where its own reading stopped, so a caller may go on
  // reading the stream itself (that needs a seekable stream, which every file is).
  explicit TextReader(std::FILE* stream);
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  std::FILE* stream() const { return m_stream; }

  // The next character, or EOF.
  int get() {
    if (m_pos == m_end && !refill()) return EOF;
    return static_cast<unsigned char>(m_buffer[m_pos++]);
  }
  // Puts back the character just read (at most one at a time).
  void unget(int c) {
    if (c != EOF && m_pos > 0) --m_pos;
  }

  // Reads up to and including the next line feed. line receives the text without the line
  // feed (and without a final carriage return), cut to maxKeep characters; *cut (if given)
  // tells whether characters were dropped. False at the end of the input with nothing read.
  bool readLine(std::string& line, size_t maxKeep, bool* cut = nullptr);
  // The same without a copy where it can: the view stays valid until the next call on the
  // reader; scratch holds the line when it does not lie in the read-ahead block whole.
  bool readLineView(std::string_view* line, std::string& scratch, size_t maxKeep, bool* cut = nullptr);

  // Reads "rows, cols" as the array header does: blanks (line feeds too) before each number,
  // a comma right after the first, then the blanks and the line feed that end the line.
  bool readCountPair(uint32_t* first, uint32_t* second);

  // Skips blanks, line feeds included.
  void skipBlanks();

  // Position for returning to a spot after a failed search.
  long tell() const;
  bool seek(long position);
  bool rewind();

  // Parses count values of a row line: each a decimal integer (a fraction is skipped), one
  // comma may follow, blanks may precede. Too few values, a value that is not a number or
  // one outside 32 bits fails. Values beyond count are ignored.
  static bool parseValues(std::string_view line, uint32_t count, int32_t* out);
  // The same values stored as float(int32(value & mask)), the form arrays hold.
  static bool parseRow(std::string_view line, uint32_t count, uint32_t mask, float* out);
  // The widest vectors rows may be read with, where the processor has them: 512 (the
  // default), 256 or 0 bits; tests lower it to check the narrower readings too. Returns the
  // former limit.
  static int limitRowVectors(int bits);
  // Parses a whole line as one unsigned decimal number (blanks around it allowed).
  static bool parseUnsigned(std::string_view text, uint64_t* value);

 private:
  // parseValues without vectors wider than 128 bits.
  static bool parseValuesNarrow(std::string_view line, uint32_t count, int32_t* out);
  // Moves what is left to the front and reads more; false when nothing more came.
  bool refill();

  std::FILE* m_stream;
  std::vector<char> m_buffer;
  size_t m_pos = 0;       // next character
  size_t m_end = 0;       // end of what was read
  long m_blockStart = 0;  // stream offset of m_buffer[0]
};

// Appends the decimal form of value (C locale).
void appendDecimal(std::string& out, int64_t value);

}  // namespace zel
