// SPDX-License-Identifier: LGPL-2.1-or-later
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "image/file_sensor_data_input_stream.h"
#include "image/file_sensor_data_output_stream.h"
#include "image/sensor_data.h"
#include "support/test_support.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
// Writes captures to scratch files with the output stream, reads them back with the input stream,
// and compares channels, header fields and parameters. Several tests turn fullCapture into text
// with writtenText, edit one section through withSection or withoutSection, and check the result
// code and the channels readCapture leaves. Others test older row-based files, stream states, file
// creation and exact bytes. File names are fixed, so writing under a name again replaces the
// earlier file. kAllOnes is the default mask and keeps every bit of a masked value.
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

std::string scratchPath(const std::string& name) { return test::scratchDir() + "/" + name; }

// Channels are compared as text. The text opens with the shape, as in "4, 1", so a difference in
// rows or columns shows up even when the values agree.
std::string textOf(const VArray& a) {
  std::string out;
  a.AppendText(out);
  return out;
}

// Reads in binary mode so that the comparison is byte for byte. A file that does not open gives an
// empty string, not a failure.
std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a test reads it.
void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Fills every element with a value that tells the channel, row and column apart.
void fill(VArray& a, uint32_t rows, uint32_t cols, int base, int modulo = 256) {
  a.SetSize(rows, cols);
  // With the default modulo the values run from -128 to 127. Base 1, row 1, column 2 gives 1 + 7 +
  // 6 = 14, then 14 - 128 = -114.
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < cols; ++c)
      a.Set(r, c, static_cast<float>((base + static_cast<int>(r * 7 + c * 3)) % modulo - modulo / 2));
}

// A capture with every channel, header field and parameter set.
SensorData fullCapture(uint32_t rows = 12) {
  SensorData sd;
  sd.SensorName() = "Kx7 unit 3";
  // The value holds an equals sign itself, so reading it back whole shows that only the first one
  // on the line separates name and value.
  sd.SensorConfig() = "cfg=2; mirror";
  sd.SensorVersion() = "1.4.7";
  // The flex version below survives a read only with this tape ID, written as 8. For another ID
  // the reader reports version 0, as HeaderDefaults checks.
  sd.SetFlexTapeID(kRavolteFlexTapeID);
  sd.SetFlexVersion(3);
  sd.SetSwipeDirection(2);
  sd.ImageData().setReversed(true);
  fill(sd.ImageData(), rows, 120, 1);
  fill(sd.RateDataChannel(), rows, 40, 2);
  fill(sd.S0S1Data(), rows, 2, 3);
  sd.TimeStampData().SetSize(rows, 1);
  // The stamps wrap at 20 bits: row 0 is 1048064, row 1 is 1048560, and row 2 would be 1049056 but
  // becomes 480. A file must carry such a step backwards unchanged.
  for (uint32_t r = 0; r < rows; ++r) sd.TimeStampData().Set(r, 0, static_cast<float>((0xFFE00 + r * 496) & 0xFFFFF));
  fill(sd.ImageGainData(), rows, 1, 4);
  fill(sd.RateGainData(), rows, 1, 5);
  fill(sd.AdcOffsetData(), rows, 1, 6);
  fill(sd.AntiSpoofData(), rows, kAntiSpoofReadings, 7);
  // The special lines have their own row count, 3, whatever the rows argument is. The baselines
  // below have 2 in the same way.
  fill(sd.AntiSpoofAltData(), 3, kSensorLineBytes, 8);
  // Each baseline gets the next base, 9 to 14, so two baselines swapped in the file would not
  // compare equal.
  int base = 9;
  for (Baseline b : {Baseline::PowerUp, Baseline::PrePrint, Baseline::PostPrint, Baseline::DriveOff,
                     Baseline::AltPowerUp, Baseline::AltDriveOff})
    fill(sd.BaselineData(b), 2, kSensorLineBytes, base++);
  // Parameter 2 is 1074, which later tests look for. With the 122 parameters seen in the written
  // file the largest value is 121 * 537 = 64977, which still fits 16 bits.
  for (uint32_t i = 0; i < kSensorParameterCount; ++i) sd.SetParameter(i, static_cast<uint16_t>(i * 537));
  return sd;
}

// The stream is destroyed on return, so callers can read the file straight away.
int32_t writeCapture(const std::string& path, const SensorData& sd) {
  FileSensorDataOutputStream out(path);
  if (out.open() != kStreamOK) return kStreamFailed;
  return out.write(sd);
}

// A file that does not open gives -1, a value the tables of expected results do not use. When raw
// is given it receives the raw data section, apart from the capture in sd.
int32_t readCapture(const std::string& path, SensorData& sd, uint32_t mask = kAllOnes, SensorData* raw = nullptr) {
  FileSensorDataInputStream in(path);
  if (in.open() != kStreamOK) return -1;
  return in.read(sd, mask, raw);
}

// The text of a file our writer produces for the capture.
std::string writtenText(const SensorData& sd) {
  // EXPECT is used because ASSERT cannot appear in a function that returns a value.
  // WrittenBytesStayTheSame reads this same file by name afterwards.
  const std::string path = scratchPath("written.zel");
  EXPECT_EQ(writeCapture(path, sd), kStreamOK);
  return fileText(path);
}

// Replaces the body of a section (from the line after its title up to the next title).
std::string withSection(std::string text, const std::string& title, const std::string& body) {
  // The newline after the title makes the match cover the whole title line.
  const size_t at = text.find(title + "\n");
  EXPECT_NE(at, std::string::npos) << title;
  const size_t start = at + title.size() + 1;
  // The newline before the next title belongs to the old body, so end moves one past it. In
  // "[A]\nx\n[B]" the body starts at 4, the match is at 5 and end is 6, so "x\n" is replaced. A
  // new body must therefore end in a newline, and the old one needs at least one line for the
  // search to stop at the right title.
  size_t end = text.find("\n[", start);
  end = end == std::string::npos ? text.size() : end + 1;
  return text.replace(start, end - start, body);
}

std::string withoutSection(std::string text, const std::string& title) {
  const size_t at = text.find(title + "\n");
  EXPECT_NE(at, std::string::npos) << title;
  // Uses the same search as withSection, but the erase starts at the title itself. For the last
  // section it runs to the end of the text.
  size_t end = text.find("\n[", at + title.size() + 1);
  end = end == std::string::npos ? text.size() : end + 1;
  return text.erase(at, end - at);
}

// Covers the channels and the image's reversed flag only. Header fields and parameters are left to
// the caller.
void expectSameChannels(const SensorData& a, const SensorData& b) {
  EXPECT_EQ(textOf(a.ImageData()), textOf(b.ImageData()));
  EXPECT_EQ(a.ImageData().reversed(), b.ImageData().reversed());
  EXPECT_EQ(textOf(a.RateDataChannel()), textOf(b.RateDataChannel()));
  EXPECT_EQ(textOf(a.S0S1Data()), textOf(b.S0S1Data()));
  EXPECT_EQ(textOf(a.TimeStampData()), textOf(b.TimeStampData()));
  EXPECT_EQ(textOf(a.ImageGainData()), textOf(b.ImageGainData()));
  EXPECT_EQ(textOf(a.RateGainData()), textOf(b.RateGainData()));
  EXPECT_EQ(textOf(a.AdcOffsetData()), textOf(b.AdcOffsetData()));
  EXPECT_EQ(textOf(a.AntiSpoofData()), textOf(b.AntiSpoofData()));
  EXPECT_EQ(textOf(a.AntiSpoofAltData()), textOf(b.AntiSpoofAltData()));
  for (Baseline w : {Baseline::PowerUp, Baseline::PrePrint, Baseline::PostPrint, Baseline::DriveOff,
                     Baseline::AltPowerUp, Baseline::AltDriveOff})
    EXPECT_EQ(textOf(a.BaselineData(w)), textOf(b.BaselineData(w))) << static_cast<int>(w);
}

TEST(CaptureFile, FullCaptureReadsBackWithEveryChannel) {
  const SensorData sd = fullCapture();
  const std::string path = scratchPath("full.zel");
  ASSERT_EQ(writeCapture(path, sd), kStreamOK);
  const std::string text = fileText(path);
  // rfind with position 0 can match only at the start, so a result of 0 means the file begins with
  // this text. The ":b" line goes with setReversed(true) in fullCapture, and "12, 120" is the
  // shape of the image.
  EXPECT_EQ(text.rfind("[FPHEADER]\nVersion=3\nSensorName=Kx7 unit 3\nSensorConfig=cfg=2; mirror\n"
                       "SensorVersion=1.4.7\nFlexTapeID=8\nRAVOLTEFLEXVERSION=3\nzelLAB=0\nSwipeDirection=2\n"
                       "[FPIMAGEDATA]\n:b\n12, 120\n",
                       0),
            0u);
  // The first line of the section holds the parameter count and the format number, then comes one
  // value a line: 0, 537, 1074.
  EXPECT_NE(text.find("[SENSORPARAMETERS]\n122,1\n0\n537\n1074\n"), std::string::npos);

  SensorData back;
  back.SetDPI(321);  // not part of the file: left alone
  ASSERT_EQ(readCapture(path, back), kStreamOK);
  expectSameChannels(sd, back);
  EXPECT_EQ(back.SensorName(), sd.SensorName());
  EXPECT_EQ(back.SensorConfig(), sd.SensorConfig());
  EXPECT_EQ(back.SensorVersion(), sd.SensorVersion());
  EXPECT_EQ(back.GetFlexTapeID(), kRavolteFlexTapeID);
  EXPECT_EQ(back.GetFlexVersion(), 3);
  EXPECT_EQ(back.GetSwipeDirection(), 2u);
  EXPECT_EQ(back.Parameters(), sd.Parameters());
  EXPECT_EQ(back.GetDPI(), 321u);

  // The file read back writes the same file again.
  const std::string again = scratchPath("again.zel");
  // Writing the capture that was read and comparing whole files also catches a loss that the field
  // checks above do not name.
  ASSERT_EQ(writeCapture(again, back), kStreamOK);
  EXPECT_EQ(fileText(again), text);
}

TEST(CaptureFile, MaskAppliesToImageAndRateOnly) {
  const SensorData sd = fullCapture(3);
  const std::string path = scratchPath("mask.zel");
  ASSERT_EQ(writeCapture(path, sd), kStreamOK);
  SensorData back;
  // Masking works on the value as a 32-bit integer, so negative values turn positive. Image row 1,
  // column 0 holds 1 + 7 - 128 = -120, whose low byte is 0x88, and 0xF0 leaves 0x80, which is 128.
  ASSERT_EQ(readCapture(path, back, 0xF0), kStreamOK);
  for (uint32_t c = 0; c < 4; ++c) {
    EXPECT_EQ(back.ImageData().Get(1, c), static_cast<float>(static_cast<int32_t>(sd.ImageData().Get(1, c)) & 0xF0));
    EXPECT_EQ(back.RateDataChannel().Get(2, c),
              static_cast<float>(static_cast<int32_t>(sd.RateDataChannel().Get(2, c)) & 0xF0));
  }
  // These channels hold values that 0xF0 would change, so equal text shows that the mask passed
  // them by.
  EXPECT_EQ(textOf(back.S0S1Data()), textOf(sd.S0S1Data()));
  EXPECT_EQ(textOf(back.AntiSpoofAltData()), textOf(sd.AntiSpoofAltData()));
  EXPECT_EQ(textOf(back.TimeStampData()), textOf(sd.TimeStampData()));
}

TEST(CaptureFile, RawDataSection) {
  const std::string path = scratchPath("raw.zel");
  // 600 bytes at 292 a row make two full rows, 584 bytes, and the last 16 are left out of the
  // file.
  std::vector<uint8_t> bytes(600);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 11);
  {
    // The inner block ends the stream's life before the file is read below.
    FileSensorDataOutputStream out(path);
    EXPECT_EQ(out.writeRawData(bytes.data(), 600, 292), kStreamFailed);  // not open
    ASSERT_EQ(out.open(), kStreamOK);
    ASSERT_EQ(out.write(fullCapture(2)), kStreamOK);
    // Zero columns gives no row length to divide by and is refused. The stream stays usable, since
    // the next call succeeds.
    EXPECT_EQ(out.writeRawData(bytes.data(), 600, 0), kStreamFailed);
    ASSERT_EQ(out.writeRawData(bytes.data(), 600, 292), kStreamOK);  // whole rows only: 2
  }
  EXPECT_NE(fileText(path).find("[RAWDATA]\n2, 292\n0,11,22,"), std::string::npos);
  SensorData back, raw;
  ASSERT_EQ(readCapture(path, back, kAllOnes, &raw), kStreamOK);
  ASSERT_EQ(raw.ImageData().Rows(), 2u);
  ASSERT_EQ(raw.ImageData().Cols(), 292u);
  // The last value of the second row is byte 292 + 291 = 583, and 583 * 11 modulo 256 is 13.
  EXPECT_EQ(raw.ImageData().Get(1, 291), static_cast<float>(bytes[583]));
  EXPECT_EQ(back.ImageData().Rows(), 2u);
}

TEST(CaptureFile, HeaderDefaults) {
  struct Case {
    const char* what;
    std::string header;  // lines after "[FPHEADER]"
    const char* name;
    uint16_t flexTapeID, flexVersion;
    uint32_t swipe;
  };
  // Without a SensorName the other fields are passed over too: tape 8 and direction 1 are in the
  // header, yet 4 and 0 come back. With tape 8, a missing or empty version gives 4, "6b" gives its
  // leading digit 6, and 9 gives 0. A direction of 7 falls back to 0.
  const Case cases[] = {
      {"no SensorName", "FlexTapeID=8\nRAVOLTEFLEXVERSION=5\nSwipeDirection=1\n", "HX41-C", 4, 0, 0},
      {"flex without a version", "SensorName=a\nFlexTapeID=8\nSwipeDirection=1\n", "a", 8, 4, 1},
      {"flex with an empty version", "SensorName=a\nFlexTapeID=8\nRAVOLTEFLEXVERSION=\n", "a", 8, 4, 0},
      {"flex version text", "SensorName=a\nFlexTapeID=8\nRAVOLTEFLEXVERSION=6b\n", "a", 8, 6, 0},
      {"flex version out of range", "SensorName=a\nFlexTapeID=8\nRAVOLTEFLEXVERSION=9\n", "a", 8, 0, 0},
      {"no FlexTapeID", "SensorName=a\nRAVOLTEFLEXVERSION=5\n", "a", 4, 0, 0},
      {"not flex", "SensorName=a\nFlexTapeID=3\nRAVOLTEFLEXVERSION=5\nSwipeDirection=2\n", "a", 3, 0, 0},
      {"bad direction", "SensorName=a\nFlexTapeID=8\nSwipeDirection=7\n", "a", 8, 4, 0},
  };
  // Emptying the header section and cutting off its title leaves the text from the image section
  // on, so each case can put its own header in front.
  const std::string body = withSection(writtenText(fullCapture(2)), "[FPHEADER]", "")
                               .substr(std::string("[FPHEADER]\n").size());
  for (const Case& c : cases) {
    const std::string path = scratchPath("header.zel");
    writeText(path, "[FPHEADER]\n" + c.header + body);
    SensorData sd;
    // Starts from 0, so the 4 expected when the version is missing has to come from the read.
    sd.SetFlexVersion(0);
    ASSERT_EQ(readCapture(path, sd), kStreamOK) << c.what;
    EXPECT_EQ(sd.SensorName(), c.name) << c.what;
    EXPECT_EQ(sd.GetFlexTapeID(), c.flexTapeID) << c.what;
    EXPECT_EQ(sd.GetFlexVersion(), c.flexVersion) << c.what;
    EXPECT_EQ(sd.GetSwipeDirection(), c.swipe) << c.what;
  }
}

TEST(CaptureFile, MissingOptionalSections) {
  const std::string full = writtenText(fullCapture(4));
  const std::string path = scratchPath("optional.zel");

  // No time stamps: 0, 750, 1500, ... one per calibration row; the sections after still read.
  writeText(path, withoutSection(full, "[FPTIMESTAMPDATA]"));
  // The same object takes each read in this test, so a channel left over from an earlier file
  // would be noticed.
  SensorData sd;
  ASSERT_EQ(readCapture(path, sd), kStreamOK);
  EXPECT_EQ(textOf(sd.TimeStampData()), "4, 1\n0\n750\n1500\n2250\n");
  EXPECT_EQ(sd.ImageGainData().Rows(), 4u);
  EXPECT_EQ(sd.GetParameter(2), 1074);

  // A time-stamp section that does not read is replaced the same way.
  writeText(path, withSection(full, "[FPTIMESTAMPDATA]", "4, 1\n1\n2\n"));
  // The section promises four rows and holds two. Row 3 then gets the default stamp 3 * 750 =
  // 2250. A section that reads well but has the wrong number of rows is refused instead, as
  // Refusals checks.
  ASSERT_EQ(readCapture(path, sd), kStreamOK);
  EXPECT_EQ(sd.TimeStampAt(3), 2250.0f);

  // The older anti-spoof title, without special lines.
  std::string old = withoutSection(full, "[FPANTISPOOFALT]");
  // 19 is the length of the title being replaced, brackets included.
  old.replace(old.find("[FPANTISPOOFINLINE]"), 19, "[FPANTISPOOFDATA]");
  writeText(path, old);
  ASSERT_EQ(readCapture(path, sd), kStreamOK);
  EXPECT_EQ(sd.AntiSpoofData().Rows(), 4u);
  // The read before this one left three rows here, so a missing section empties the channel.
  EXPECT_EQ(sd.AntiSpoofAltData().Rows(), 0u);
  EXPECT_EQ(sd.PowerUpBaseline().Rows(), 2u);

  // Only the three required sections.
  std::string bare = full;
  // Titles are matched exactly, mixed case included, and withoutSection reports one that is absent
  // from the text.
  for (const char* title : {"[FPTIMESTAMPDATA]", "[FPIMAGEGAINDATA]", "[FPRATEGAINDATA]", "[FPADCOFFSETDATA]",
                            "[SENSORPARAMETERS]", "[FPANTISPOOFINLINE]", "[FPANTISPOOFALT]", "[POWERUPBASELINE]",
                            "[PREPRINTBASELINE]", "[POSTPRINTBASELINE]", "[DRIVEOFFBASELINE]",
                            "[AltPOWERUPBASELINE]", "[ALTDRIVEOFFBASELINE]"})
    bare = withoutSection(bare, title);
  writeText(path, bare);
  // The read before left 1074 here. Setting 77 tells a value that was kept apart from one that was
  // loaded again.
  sd.SetParameter(2, 77);
  ASSERT_EQ(readCapture(path, sd), kStreamOK);
  EXPECT_EQ(sd.ImageData().Rows(), 4u);
  EXPECT_EQ(sd.ImageGainData().Rows(), 0u);
  EXPECT_FALSE(sd.HasSpoofInputs());
  EXPECT_EQ(sd.GetParameter(2), 77);  // parameters keep their values without the section

  // A section missing in the middle does not hide the ones after it.
  writeText(path, withoutSection(full, "[PREPRINTBASELINE]"));
  ASSERT_EQ(readCapture(path, sd), kStreamOK);
  EXPECT_EQ(sd.PrePrintBaseline().Rows(), 0u);
  EXPECT_EQ(sd.AltDriveOffBaseline().Rows(), 2u);
}

TEST(CaptureFile, Refusals) {
  const std::string full = writtenText(fullCapture(4));
  // rowsOf(2, 3) gives "1,1,1" on two lines, each ended by a newline.
  auto rowsOf = [](int rows, int cols) {
    std::string s;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) s += c ? ",1" : "1";
      s += "\n";
    }
    return s;
  };
  // One line of 292 ones. The cases that declare 291 or 100 columns use the same line, so they
  // hold more values than their shape says.
  const std::string row292 = rowsOf(1, 292);
  struct Case {
    const char* what;
    std::string text;
    int32_t result;
  };
  // All but two cases change one section of a good four-row capture, so the result comes from that
  // section. Limits are tried one step past the edge: 65536 for a parameter, 12001 rows, 293
  // columns. A gain channel may be empty, but if it has rows there must be as many as in the
  // image, so 5 against 4 is refused.
  const Case cases[] = {
      {"parameter format 2", withSection(full, "[SENSORPARAMETERS]", "122,2\n" + std::string(122 * 2, '\n')), 2},
      {"parameter not a number", withSection(full, "[SENSORPARAMETERS]", "3,1\n1\nx\n3\n"), 2},
      {"parameter beyond 16 bits", withSection(full, "[SENSORPARAMETERS]", "1,1\n65536\n"), 2},
      {"parameters short", withSection(full, "[SENSORPARAMETERS]", "122,1\n1\n2\n"), 2},
      {"image over 12000 rows", withSection(full, "[FPIMAGEDATA]", ":f\n12001, 120\n"), 2},
      {"image over 292 columns", withSection(full, "[FPIMAGEDATA]", ":f\n1, 293\n"), 2},
      {"image rows short", withSection(full, "[FPIMAGEDATA]", ":f\n4, 2\n1,2\n"), 2},
      {"no rate section", withoutSection(full, "[FPRATEDATA]"), 2},
      {"no calibration section", withoutSection(full, "[FPCALDATA]"), 2},
      {"bad gain section", withSection(full, "[FPRATEGAINDATA]", "4, 1\n1\n"), 2},
      {"bad special lines", withSection(full, "[FPANTISPOOFALT]", "1, 292\n1,2\n"), 2},
      {"bad anti-spoof channel", withSection(full, "[FPANTISPOOFINLINE]", "4, 5\n"), 2},
      {"bad baseline", withSection(full, "[DRIVEOFFBASELINE]", "1, 292\n" + std::string("1,2\n")), 2},
      {"no image section", "[FPHEADER]\nSensorName=a\n", 2},
      {"empty file", "", 2},
      // Shapes that would make processors read past a channel.
      {"rate rows short", withSection(full, "[FPRATEDATA]", "3, 40\n" + rowsOf(3, 40)), 2},
      {"calibration one column", withSection(full, "[FPCALDATA]", "4, 1\n1\n2\n3\n4\n"), 2},
      {"time stamps short", withSection(full, "[FPTIMESTAMPDATA]", "3, 1\n1\n2\n3\n"), 2},
      {"gain rows long", withSection(full, "[FPIMAGEGAINDATA]", "5, 1\n1\n2\n3\n4\n5\n"), 2},
      {"anti-spoof readings short", withSection(full, "[FPANTISPOOFINLINE]", "4, 4\n1,1,1,1\n1,1,1,1\n1,1,1,1\n1,1,1,1\n"), 2},
      {"baseline 291 columns", withSection(full, "[POWERUPBASELINE]", "1, 291\n" + row292), 2},
      {"special lines 100 columns", withSection(full, "[FPANTISPOOFALT]", "1, 100\n" + row292), 2},
      // Accepted shapes, for contrast.
      {"empty gain channel", withSection(full, "[FPIMAGEGAINDATA]", "0, 1\n"), 0},
      {"baseline with one line", withSection(full, "[POWERUPBASELINE]", "1, 292\n" + row292), 0},
  };
  for (const Case& c : cases) {
    const std::string path = scratchPath("refused.zel");
    writeText(path, c.text);
    // A new capture for each case, so nothing from the file before can affect the result.
    SensorData sd;
    EXPECT_EQ(readCapture(path, sd), c.result) << c.what;
  }
}

TEST(CaptureFile, OlderLayout) {
  // Builds a file in the older layout, where every channel of a row stands on one line.
  // linesWritten may differ from the row count in the header, which is how short files are made.
  auto file = [](int rows, int image, int rate, int linesWritten) {
    std::string t = "[FPHEADER]\nSensorName=old\nnumImageRows=" + std::to_string(rows) +
                    "\nnumImageChannels=" + std::to_string(image) + "\nnumRateChannels=" + std::to_string(rate) +
                    "\n[FPDATA]\n";
    for (int r = 0; r < linesWritten; ++r) {
      // The first two values of a line are the calibration pair, r and -r. They count among the
      // rate channels, so image + rate - 2 values follow and 17 rate channels give 15 rate
      // columns.
      t += std::to_string(r) + ",-" + std::to_string(r);
      for (int c = 0; c < image + rate - 2; ++c) t += "," + std::to_string(c % 200 - 100) + (c % 3 ? "" : ".7");
      t += "\n";
    }
    return t;
  };
  const std::string path = scratchPath("old.zel");
  writeText(path, file(3, 90, 17, 3));
  SensorData sd;
  ASSERT_EQ(readCapture(path, sd), kStreamOK);
  EXPECT_EQ(sd.SensorName(), "old");
  EXPECT_EQ(sd.ImageData().Rows(), 3u);
  EXPECT_EQ(sd.ImageData().Cols(), 90u);
  EXPECT_EQ(sd.RateDataChannel().Cols(), 15u);
  EXPECT_EQ(sd.S0S1Data().Get(2, 1), -2.0f);
  EXPECT_EQ(sd.ImageData().Get(1, 89), -11.0f);  // value 89: "-11"
  EXPECT_EQ(sd.ImageData().Get(1, 0), -100.0f);  // "-100.7": the fraction is dropped
  // Rate column 14 is value 90 + 14 = 104 after the pair, and 104 % 200 - 100 = 4.
  EXPECT_EQ(sd.RateDataChannel().Get(0, 14), 4.0f);
  EXPECT_EQ(textOf(sd.TimeStampData()), "3, 1\n0\n750\n1500\n");

  // The mask reaches image and rate values, not the calibration.
  ASSERT_EQ(readCapture(path, sd, 0x0F), kStreamOK);
  // -11 ends in the bits 0101, so the masked value is 5.
  EXPECT_EQ(sd.ImageData().Get(1, 89), static_cast<float>(-11 & 0x0F));
  EXPECT_EQ(sd.S0S1Data().Get(2, 1), -2.0f);

  // A file shorter than its header says ends the rows early.
  writeText(path, file(5, 90, 17, 2));
  ASSERT_EQ(readCapture(path, sd), kStreamOK);
  // The row count comes from the header, so the channel keeps five rows although only two lines
  // were written.
  EXPECT_EQ(sd.ImageData().Rows(), 5u);
  EXPECT_EQ(sd.S0S1Data().Get(1, 1), -1.0f);

  struct Case {
    int rows, image, rate;
    int32_t result;
  };
  // No row lines are written, so only the header decides. Rows may be 1 to 4000, fewer than 90
  // image or 17 rate channels are refused, and so are 84 rate channels. 209 + 83 = 292 channels
  // are accepted, 210 + 83 = 293 are not.
  for (const Case c : {Case{3, 90, 84, 2}, Case{3, 90, 16, 2}, Case{3, 89, 17, 2}, Case{0, 90, 17, 2},
                       Case{4001, 90, 17, 2}, Case{3, 210, 83, 2}, Case{3, 209, 83, 0}, Case{4000, 90, 17, 0}}) {
    writeText(path, file(c.rows, c.image, c.rate, 0));
    EXPECT_EQ(readCapture(path, sd), c.result) << c.rows << " " << c.image << " " << c.rate;
  }
  // A row with too few values, or longer than a row line may be, is refused.
  writeText(path, file(2, 90, 17, 1) + "1,2,3\n");
  EXPECT_EQ(readCapture(path, sd), kStreamFormatError);
  // Taking away the length of the same file without rows leaves just one good row line. Behind
  // 1400 spaces only its length is wrong.
  writeText(path, file(2, 90, 17, 1) + std::string(1400, ' ') + file(2, 90, 17, 1).substr(file(2, 90, 17, 0).size()));
  EXPECT_EQ(readCapture(path, sd), kStreamFormatError);
}

TEST(CaptureFile, StreamStates) {
  SensorData sd;
  FileSensorDataInputStream missing(scratchPath("no-such.zel"));
  EXPECT_EQ(missing.read(sd, kAllOnes, nullptr), kStreamFailed);  // not open
  EXPECT_EQ(missing.open(), kStreamFailed);
  // Only regular files are read: a device would feed lines without end.
  for (const char* notAFile : {"/dev/zero", "/dev/null"}) {
    FileSensorDataInputStream device(notAFile);
    EXPECT_EQ(device.open(), kStreamFailed) << notAFile;
  }
  FileSensorDataInputStream folder(test::scratchDir());
  EXPECT_EQ(folder.open(), kStreamFailed);
  FileSensorDataOutputStream out(scratchPath("no-such-folder/x.zel"));
  EXPECT_EQ(out.write(sd), kStreamFailed);  // not open
  EXPECT_EQ(out.open(), kStreamFailed);
  // Closing a stream that never opened counts as success.
  EXPECT_EQ(out.close(), kStreamOK);
}

TEST(CaptureFile, CreatedPrivateAndNeverThroughALink) {
  const std::string path = scratchPath("private.zel");
  writeText(path, "old");
  // Starts from a file open to everyone, so the check below shows that a file already there ends
  // up with owner read and write only.
  fs::permissions(path, fs::perms::all);
  ASSERT_EQ(writeCapture(path, fullCapture(2)), kStreamOK);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(fileText(path).find("[FPHEADER]"), std::string::npos);

  const std::string target = scratchPath("target.txt");
  writeText(target, "keep");
  const std::string link = scratchPath("link.zel");
  fs::create_symlink(target, link);
  // The write must fail, leave the target's text alone and keep the link itself, not replace it
  // with a new file.
  EXPECT_EQ(writeCapture(link, fullCapture(2)), kStreamFailed);
  EXPECT_EQ(fileText(target), "keep");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));

  const std::string dangling = scratchPath("dangling.zel");
  fs::create_symlink(scratchPath("nowhere.txt"), dangling);
  // Opening through this link would create the file it names, so the test checks that nothing
  // appeared there.
  EXPECT_EQ(writeCapture(dangling, fullCapture(2)), kStreamFailed);
  EXPECT_FALSE(fs::exists(scratchPath("nowhere.txt")));

  const std::string folder = scratchPath("folder.zel");
  fs::create_directory(folder);
  EXPECT_EQ(writeCapture(folder, fullCapture(2)), kStreamFailed);
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST(CaptureFile, NumbersIgnoreTheHostLocale) {
  const char* chosen = nullptr;
  // Systems spell the names of the same locale differently, so the first one that can be set is
  // used.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "ru_RU.UTF-8"})
    if (std::setlocale(LC_ALL, name) != nullptr) {
      chosen = name;
      break;
    }
  if (chosen == nullptr) GTEST_SKIP() << "no locale with a decimal comma installed";
  const SensorData sd = fullCapture(3);
  const std::string path = scratchPath("locale.zel");
  // The result is kept and checked later, because an ASSERT that fails here would leave the test
  // with the foreign locale still set.
  const int32_t written = writeCapture(path, sd);
  SensorData back;
  const int32_t read = readCapture(path, back);
  std::setlocale(LC_ALL, "C");
  ASSERT_EQ(written, kStreamOK);
  ASSERT_EQ(read, kStreamOK);
  expectSameChannels(sd, back);
  // writtenText runs after the locale is back to "C", so this compares bytes written under both
  // locales.
  EXPECT_EQ(fileText(path), writtenText(sd));
}

// The bytes the writer makes, pinned by a digest of a file written before the writer was made
// to format into large blocks: a capture of 3000 rows (more than one block of text) with values
// of every form a channel can hold: fractions, both table edges, large, huge, infinite and NaN.
TEST(CaptureFile, WrittenBytesStayTheSame) {
  SensorData sd = fullCapture(3000);
  const float odd[] = {-0.5f, 0.99f, -1024.9f, -1025.0f, 4095.9f, 4096.0f, -129.5f, 123456.7f,
                       -98765.4f, 1e10f, -1e10f, 2147483520.0f, -2147483648.0f, 16777216.0f,
                       std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::denorm_min()};
  VArray* channels[] = {&sd.ImageData(), &sd.RateDataChannel(), &sd.AntiSpoofAltData(),
                        &sd.BaselineData(Baseline::PostPrint), &sd.TimeStampData()};
  uint32_t k = 0;
  // k is not reset between channels, so the odd values carry on in turn. The starting column r % 5
  // shifts from row to row. In the one-column time stamps it is 0 only at every fifth visited row:
  // 0, 485, 970 and so on. The short channels are touched in row 0 alone.
  for (VArray* a : channels)
    for (uint32_t r = 0; r < a->Rows(); r += 97)
      for (uint32_t c = r % 5; c < a->Cols(); c += 11) a->Set(r, c, odd[k++ % std::size(odd)]);
  const std::string text = writtenText(sd);
  uint64_t digest = 14695981039346656037ull;  // FNV-1a
  // unsigned char keeps bytes above 127 from being sign-extended into the upper bits of the
  // digest.
  for (unsigned char ch : text) digest = (digest ^ ch) * 1099511628211ull;
  EXPECT_EQ(text.size(), 1900113u);
  EXPECT_EQ(digest, 7467995514061334334ull);
  // Read back, every channel writes the same text again.
  SensorData back;
  // This read has to come before the next writtenText call, which overwrites the file. Text is
  // compared because NaN never equals itself as a number.
  ASSERT_EQ(readCapture(scratchPath("written.zel"), back), kStreamOK);
  EXPECT_EQ(writtenText(back), text);
}

}  // namespace
}  // namespace zel
