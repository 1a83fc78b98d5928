// SPDX-License-Identifier: LGPL-2.1-or-later
// Turning a finished capture into the caller's fingerprint record: the raw channels as one
// block, or the processed image cut to the finger rows, converted to 8-bit grey and copied in
// the orientation the caller chose; and the files the "save" setting asks for.
#pragma once

#include <cstdint>
#include <string>

#include "image/raw_result.h"
#include "zelQUARNE_Sensor.h"

namespace zel {

class SensorData;

// Process-wide orientation of delivered images (set by zelSetImageOrientation): row order 1
// copies the first row first, anything else the last row first; mirror not 0 reverses the
// bytes of every row.
void setImageOrientation(uint32_t rowOrder, uint32_t mirror) noexcept;
uint32_t imageRowOrder() noexcept;
uint32_t imageMirror() noexcept;

// The block that zelGetFingerprintData's channel number names; false for an unknown channel.
bool rawBlockOfChannel(uint32_t channel, RawBlock* block);

// Fills record with the raw result form (dataType stays 2): 103, or 109 when memory is short.
int32_t deliverRawCapture(ZELQUARNE_FINGERPRINT* record, const SensorData& capture);

// Runs the image-processing engine on the capture, cuts the image to its finger rows,
// converts it and fills record (dataType 1): 103, or 109 when memory is short. With a
// non-empty saveBase the cut image and the delivered bytes are written beside it too.
int32_t deliverImageCapture(ZELQUARNE_FINGERPRINT* record, SensorData& capture,
                            int32_t filterLevel, const std::string& saveBase);

// True when the "save" setting of the current user is on.
bool saveSettingOn();
// "<data folder>/zelQUARNE_Sensor_<time stamp>_<depth>_bits": the stem of one capture's files;
// "" (with an error line) when the data folder is refused, and then nothing is saved.
std::string captureSaveBaseName(uint16_t bitDepth);
// Writes the raw image channel as "<base>_RAW.bmp" and the whole capture as "<base>.zel".
// Failures are traced and otherwise ignored.
void saveRawCapture(SensorData& capture, const std::string& base);

// Writes bytes to path as a private file (owner-only, no symbolic links); false on failure.
bool writePrivateBytes(const std::string& path, const uint8_t* bytes, size_t length);

}  // namespace zel
