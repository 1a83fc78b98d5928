// SPDX-License-Identifier: LGPL-2.1-or-later
// VArray: the two-dimensional float array that holds every image and per-row channel of a
// capture, with its text form, trace dump and the grey mappings.
//
// Storage is row-major: element (r, c) sits at index c + r * Cols(). Processors work on the
// locked buffer directly (VArrayBufferLock); Get/Set bounds-check and serve parsers and
// small loops. Not thread-safe: an array belongs to one capture flow at a time, and the lock
// count is a usage guard against reallocation, not a thread lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace zel {

class GrayScaleImage;
class TextReader;

// Limits of the array text form: a header asking for more is refused.
constexpr uint32_t kVArrayMaxTextRows = 12000;
constexpr uint32_t kVArrayMaxTextCols = 292;
// Longest row line of the text form: the widest line WriteText can produce (292 values of
// eleven characters, "-2147483648", and their commas), so that every array written reads back.
constexpr size_t kVArrayMaxTextLine = kVArrayMaxTextCols * 12 - 1;

// Element <-> grey: hi maps to 0 (black), lo to 255 (white); see the .cc for rounding.
uint8_t ToGray(double value, double lo, double hi);
double FromGray(uint8_t gray, double lo, double hi);

// Whole runs of elements, equal byte for byte (and float for float) to the per-element forms
// above; the image conversions go through these.
// out[i] = max(0, min(255, ToGray(values[i], lo, hi) - subtract)).
void ToGrayRun(const float* values, size_t count, double lo, double hi, int32_t subtract, uint8_t* out);
// out[i] = static_cast<float>(FromGray(gray[i], -127, 128)).
void FromGrayRun(const uint8_t* gray, size_t count, float* out);
// Smallest and largest of count >= 1 values, as a front-to-back std::min / std::max scan finds
// them: a leading NaN stays, later NaNs are passed over. Between +0 and -0 either may come
// back; the grey mappings give the same bytes for both.
void ValueRange(const float* values, size_t count, float* lo, float* hi);

class VArray {
 public:
  VArray();
  virtual ~VArray();

  // Copies are full copies (CopyFrom); the copy starts unlocked.
  VArray(const VArray& other);
  VArray& operator=(const VArray& other);

  // Zeroes rows, columns and the five parameters; releases the buffer when release is true.
  virtual void Clear(bool release = true);
  // Bytes WriteBytes produces (one per element; four for TimeStamps).
  virtual size_t ByteSize() const;
  // Writes every element in buffer order as ToGray(v, -127, 128); returns the position after.
  virtual uint8_t* WriteBytes(uint8_t* out) const;
  // Writes every element as (v + 127) truncated, low 8 bits; returns the position after.
  virtual uint8_t* WriteBiasedBytes(uint8_t* out) const;

  uint32_t Rows() const { return m_Rows; }
  uint32_t Cols() const { return m_Cols; }
  size_t NumElements() const { return static_cast<size_t>(m_Rows) * m_Cols; }
  bool IsEmpty() const { return NumElements() == 0; }

  uint32_t GetNumberRowsInImage() const { return m_numberRowsInImage; }
  void SetNumberRowsInImage(uint32_t v) { m_numberRowsInImage = v; }
  uint32_t GetReservedParameter2() const { return m_reserved2; }
  void SetReservedParameter2(uint32_t v) { m_reserved2 = v; }
  uint32_t GetReservedParameter3() const { return m_reserved3; }
  void SetReservedParameter3(uint32_t v) { m_reserved3 = v; }
  uint32_t GetMaxFingerRow() const { return m_maxFingerRow; }
  void SetMaxFingerRow(uint32_t v) { m_maxFingerRow = v; }
  uint32_t GetMinFingerRow() const { return m_minFingerRow; }
  void SetMinFingerRow(uint32_t v) { m_minFingerRow = v; }

  // Grows to at least rows x cols, keeping every element at its (row, col). Columns are fixed
  // once set: a wider request is traced as an assertion (and still honoured row by row).
  // Newly allocated elements are zero.
  void Reserve(uint32_t rows, uint32_t cols);
  // Reserve, then the shape becomes exactly rows x cols (shrinking keeps the buffer).
  void SetSize(uint32_t rows, uint32_t cols);

  // The element, or -128 outside the array.
  float Get(uint32_t row, uint32_t col) const;
  // Grows through Reserve(row + 1, col + 1) and stores.
  void Set(uint32_t row, uint32_t col, float value);

  // Pins the buffer (no reallocation while pinned); *pNumPixels = Rows() * Cols().
  // Null for an array that never held elements. Pair with UnlockBuffer.
  float* LockBuffer(uint32_t* pNumPixels);
  void UnlockBuffer(float* pBuffer);
  // True when no lock is outstanding (otherwise traces "VTrace buffer improperly locked").
  bool isBufferAvailable() const;
  int32_t LockCount() const { return m_bufferLockCount; }

  // Read-only view without pinning: Rows() * Cols() elements, row-major, or null.
  const float* Data() const { return m_pPix.get(); }
  // Row r (null when r >= Rows() or the array has no buffer).
  const float* RowData(uint32_t r) const;

  void CopyFrom(const VArray& src);
  // Copies the inclusive window; bounds past the source are cut to it. The whole source
  // copies the parameters too, a smaller window leaves them as they were.
  void CopyRegion(const VArray& src, uint32_t firstRow, uint32_t lastRow, uint32_t firstCol,
                  uint32_t lastCol);

  // Smallest / largest element; -128 for an empty array.
  float MinValue() const;
  float MaxValue() const;

  // Text form: "rows, cols" then one line of comma-separated integers per row.
  virtual bool WriteText(std::FILE* stream) const;
  // Reads the text form; every value is ANDed with mask (as a 32-bit word) before storing.
  // False on a malformed or oversized form (more than 12000 rows or 292 columns).
  virtual bool ReadText(std::FILE* stream, uint32_t mask);
  virtual bool ReadText(TextReader& in, uint32_t mask);

  // Writes the inclusive window to the trace (VTRACE_MEMORY, verbose-only).
  void TraceDump(const char* title, uint32_t firstRow, uint32_t lastRow, uint32_t firstCol,
                 uint32_t lastCol) const;

  // Fills from an 8-bit image with FromGray(byte, -127, 128).
  void FromGrayScaleImage(const GrayScaleImage& src);

  // Appends the text form to out (no I/O); WriteText and the capture file writer use it.
  virtual void AppendText(std::string& out) const;
  // The same in pieces, for writers that stream a large array: the head ("rows, cols" line,
  // and whatever a derived form puts before it), then rows firstRow ... firstRow + rowCount - 1.
  virtual void AppendTextHead(std::string& out) const;
  void AppendTextRows(std::string& out, uint32_t firstRow, uint32_t rowCount) const;
  // The rows' text put at out, which has rowCount * TextRowRoom() bytes of room (no bytes are
  // appended to a string, so no room is cleared first); returns the end of the text.
  char* PutTextRows(char* out, uint32_t firstRow, uint32_t rowCount) const;
  // Room a row's text may need while it is put: the widest values, cut to the real length.
  size_t TextRowRoom() const { return static_cast<size_t>(m_Cols) * 12 + 8; }

 private:
  // Blocks come from the platform's zeroed blocks, which are released by their size.
  struct BlockDeleter {
    size_t count;  // elements (value-initialised to 0 with the pointer)
    void operator()(float* p) const noexcept;
  };
  // Drops the buffer and the shape but keeps the parameters (used before re-filling).
  void ResetShape();
  bool canReallocate() const;
  void CopyParameters(const VArray& src);

  uint32_t m_Rows = 0;
  uint32_t m_Cols = 0;
  uint32_t m_numberRowsInImage = 0;
  uint32_t m_reserved2 = 0;
  uint32_t m_reserved3 = 0;
  uint32_t m_maxFingerRow = 0;
  uint32_t m_minFingerRow = 0;
  std::unique_ptr<float[], BlockDeleter> m_pPix;
  size_t m_capacity = 0;  // elements held by m_pPix (at least m_Rows * m_Cols)
  int32_t m_bufferLockCount = 0;
};

// Scoped pin of an array's buffer for processors: data(), at(r, c), row(r).
// REQUIRES: the array's shape is not changed while the lock lives.
class VArrayBufferLock {
 public:
  explicit VArrayBufferLock(VArray& array) : m_array(array) { m_data = array.LockBuffer(&m_count); }
  ~VArrayBufferLock() { m_array.UnlockBuffer(m_data); }
  VArrayBufferLock(const VArrayBufferLock&) = delete;
  VArrayBufferLock& operator=(const VArrayBufferLock&) = delete;

  float* data() const { return m_data; }
  uint32_t size() const { return m_count; }
  uint32_t rows() const { return m_array.Rows(); }
  uint32_t cols() const { return m_array.Cols(); }
  float* row(uint32_t r) const { return m_data + static_cast<size_t>(r) * m_array.Cols(); }
  float& at(uint32_t r, uint32_t c) const { return m_data[c + static_cast<size_t>(r) * m_array.Cols()]; }

 private:
  VArray& m_array;
  float* m_data = nullptr;
  uint32_t m_count = 0;
};

}  // namespace zel
