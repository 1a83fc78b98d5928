// SPDX-License-Identifier: LGPL-2.1-or-later
// FileSensorDataOutputStream: writes a capture as a raw capture file (".zel"): an INI-style
// header section, then one titled section per channel in the array text form.
// The file is created owner-only (0600) and never through a symbolic link.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "image/sensor_data_stream.h"

namespace zel {

class VArray;

class FileSensorDataOutputStream : public SensorDataOutputStream {
 public:
  explicit FileSensorDataOutputStream(std::string fileName);
  ~FileSensorDataOutputStream() override;
  FileSensorDataOutputStream(const FileSensorDataOutputStream&) = delete;
  FileSensorDataOutputStream& operator=(const FileSensorDataOutputStream&) = delete;

  // Closes any open file and creates the file: 0, or 1 when it cannot be created.
  int32_t open() override;
  // 0.
  int32_t close() override;
  // 0 when every line was written, 1 at the first failure (the file is left as far as it got).
  int32_t write(const SensorData& capture) override;
  // Appends "[RAWDATA]" with length / columns whole rows of columns bytes. 1 when the file
  // is not open, columns is 0 or bytes is null with a length, or the title cannot be written.
  int32_t writeRawData(const uint8_t* bytes, uint32_t length, uint32_t columns) override;

  const std::string& fileName() const { return m_fileName; }

 private:
  bool put(const std::string& text);
  // The capture's text is put into one block, written out when the next row may not fit: a
  // typical swipe's file goes out in one write, a full-size one in pieces of a megabyte that
  // stay in the cache, and no piece is cleared before it is filled.
  static constexpr size_t kBlockBytes = size_t{1} << 20;
  bool makeRoom(size_t bytes);
  bool putText(std::string_view text);
  bool putSection(const char* title, const VArray& array);
  bool flushBlock();

  std::string m_fileName;
  std::FILE* m_file = nullptr;
  std::unique_ptr<char[]> m_block;
  size_t m_capacity = 0;
  size_t m_used = 0;
};

}  // namespace zel
