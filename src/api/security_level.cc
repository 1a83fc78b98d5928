// SPDX-License-Identifier: LGPL-2.1-or-later
#include "api/security_level.h"

#include <atomic>

#include "image/processing/ravolte_image_processor.h"
#include "utility/library_settings.h"

namespace zel {
namespace {

// 0: not read since the library was loaded or reloaded.
std::atomic<uint32_t> gSecurityLevel{0};

uint32_t levelForFlexCaptures() { return securityLevel(); }

// Flex captures judge their anti-spoof test at this level.
const bool gFlexLevelSource = (Ravolte_ImageProcessor::SetSecurityLevelSource(&levelForFlexCaptures), true);

}  // namespace

uint32_t securityLevel() noexcept {
  uint32_t level = gSecurityLevel.load();
  if (level != 0) return level;
  try {
    auto setting = settings::make(settings::kSecurityLevel);
    level = setting ? setting->getValue() : 1;
  } catch (...) {
    level = 1;
  }
  if (level < 1 || level > 3) level = 1;
  uint32_t expected = 0;
  // A level set meanwhile wins over the setting.
  if (!gSecurityLevel.compare_exchange_strong(expected, level)) return expected;
  return level;
}

void setSecurityLevel(uint32_t level) noexcept { gSecurityLevel.store(level); }
void reloadSecurityLevel() noexcept { gSecurityLevel.store(0); }

}  // namespace zel
