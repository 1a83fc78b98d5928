// SPDX-License-Identifier: LGPL-2.1-or-later
// Internal to the system layer: signature check over a file that is already open, so a caller
// can verify exactly the inode it has pinned (e.g. a running process's image).
//
// Implemented in code_signature.cc.
#pragma once

#include <cstdint>
#include <string>

namespace zel::platform::detail {

uint32_t verifyOpenFile(int fd, const std::string& signatureFile);

}  // namespace zel::platform::detail
