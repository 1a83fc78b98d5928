// SPDX-License-Identifier: LGPL-2.1-or-later
// --raw: the swipe's raw channels, as a raw capture of the library delivers them, kept as a raw
// capture file (the form the software sensor plays back). Only the exports' copies of the
// channels are read: nothing of the library's settings or data folder is used or changed.
#pragma once

#include <string>

#include "zelQUARNE_Sensor.h"

namespace zelcapture {

// Writes the raw channels of record (dataType 2) to path as a raw capture file, owner-only and
// never through a symbolic link. False with *error when a channel cannot be had or the file
// cannot be written.
bool writeRawCaptureFile(const std::string& path, const ZELQUARNE_FINGERPRINT& record,
                         std::string* error);

// Whether path is a raw capture file the software sensor can play back: true, or false with
// *problem saying what is wrong in words ("... does not exist", "... is not a raw capture file").
bool checkRawCaptureFile(const std::string& path, std::string* problem);

}  // namespace zelcapture
