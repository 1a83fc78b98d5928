// SPDX-License-Identifier: LGPL-2.1-or-later
// The control command "nav": a finger on unit N's sensor, as navigation reports.
//   nav N down | up                 the finger touches or leaves
//   nav N tap | double              a touch and release, twice for a double tap
//   nav N scroll up|down|left|right [COUNT]   COUNT movement frames (default 1), one wheel notch each
//   nav N rest [COUNT]              COUNT frames of the finger resting after a movement
//   nav N notice                    a settings notice (libraries read the settings again)
// Answers "ok queued K" or "error ..." (what stopped it, and how many were queued before).
#pragma once

#include <sstream>
#include <string>

namespace zel::service {

class ServiceCore;

// `words` holds what follows "nav".
std::string runNavigationCommand(ServiceCore& core, std::istringstream& words);

}  // namespace zel::service
