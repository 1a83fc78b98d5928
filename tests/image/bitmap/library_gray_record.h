// SPDX-License-Identifier: LGPL-2.1-or-later
// A grey fingerprint record as the library delivers it. The bitmap exports take only data the
// library gave out and check the record's rows x columns against that buffer's size, so a
// record filled by hand with the test's own bytes would be refused.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "api/record_memory.h"
#include "zelQUARNE_Sensor.h"

namespace zel::test {

class LibraryGrayRecord {
 public:
  // The buffer holds `pixels`; rows and columns are what the record claims about it.
  LibraryGrayRecord(const std::vector<uint8_t>& pixels, uint32_t rows, uint32_t columns, uint32_t dpi = 500)
      : m_size(pixels.size()), m_data(RecordMemory::instance().allocate(pixels.size())) {
    if (!pixels.empty()) std::memcpy(m_data, pixels.data(), pixels.size());
    record.m_version = 1;
    record.pFingerprintData = m_data;
    record.rows = rows;
    record.columns = columns;
    record.DPI = dpi;
    record.YAxisDPI = dpi;
    record.dataType = ZELQUARNE_DATATYPE_GRAY;
  }
  ~LibraryGrayRecord() { RecordMemory::instance().release(m_data); }
  LibraryGrayRecord(const LibraryGrayRecord&) = delete;
  LibraryGrayRecord& operator=(const LibraryGrayRecord&) = delete;

  // What the buffer holds now.
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(m_data, m_data + m_size); }
  uint8_t* data() const { return m_data; }

  ZELQUARNE_FINGERPRINT record{};

 private:
  size_t m_size;
  uint8_t* m_data;
};

}  // namespace zel::test
