// SPDX-License-Identifier: LGPL-2.1-or-later
// Every registry setting of the library, in one place: key, value name, default, root and
// reload flag. Code that needs a setting makes it from here, so the names and defaults
// cannot drift between the places that use them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "utility/persistent_setting.h"

namespace zel::settings {

using Root = platform::RegistryRoot;

struct NumberSetting {
  const char* key;
  const char* value;
  uint32_t defaultValue;
  Root root;
  uint32_t reload;
  uint32_t secondFlag;
};

// Security level read by initialisation; values outside 1..3 are treated as 1 there.
inline constexpr NumberSetting kSecurityLevel{"kx9", "SecurityLevel", 1, Root::localMachine, 0, 1};
// Lowest resolution accepted for a capture; one object for the life of the loaded library.
inline constexpr NumberSetting kLowerLimitDPI{"zelQUARNE_Sensor", "LowerLimitDPI", 250, Root::localMachine, 0, 1};
// Not 0: ready prints are saved as capture files (per user).
inline constexpr NumberSetting kSave{"zelQUARNE_Sensor", "save", 0, Root::currentUser, 0, 1};
// Tracing on when not 0; one object for the life of the loaded library.
inline constexpr NumberSetting kTraceEnabled{"VTrace", "enabled", 0, Root::localMachine, 0, 1};
inline constexpr NumberSetting kTraceTimestampType{"VTrace", "timestamptype", 2, Root::localMachine, 1, 1};
inline constexpr NumberSetting kTraceChannelFlags{"VTrace", "channelFlags", 0xFFFFFFFFu, Root::localMachine, 1, 1};
inline constexpr NumberSetting kTraceEchoDebugOutput{"VTrace", "echoDebugOutput", 0, Root::localMachine, 1, 1};
inline constexpr NumberSetting kTraceVerbose{"VTrace", "verbose", 0, Root::localMachine, 1, 1};
inline constexpr NumberSetting kTraceMaxFileSize{"VTrace", "maxFileSize", 0, Root::localMachine, 1, 1};
inline constexpr NumberSetting kSwipeDirection{"Kx7", "SwipeDirection", 0, Root::localMachine, 0, 0};
inline constexpr NumberSetting kEnableHostFingerDetection{"Kx7", "EnableHostFingerDetection", 0, Root::localMachine, 0, 1};
// 1: the anti-spoof result is applied to flex captures.
inline constexpr NumberSetting kAntiSpoofApplied{"kx9", "parameter0", 0, Root::localMachine, 1, 1};
// 1: the finger band is cut to the anti-spoof finger rows (per user).
inline constexpr NumberSetting kEnableSpoofCrop{"kx9", "EnableSpoofCrop", 1, Root::currentUser, 1, 1};

// Trace file name; its default is "VTrace.out" in the library's data folder, or none when
// that folder is refused.
inline constexpr const char* kTraceFilenameKey = "VTrace";
inline constexpr const char* kTraceFilenameValue = "filename";
inline constexpr const char* kTraceDefaultFile = "VTrace.out";

std::unique_ptr<PersistentSetting> make(const NumberSetting& setting);

// "VTrace" "filename", reloaded on every read. *refusal (if given) receives why the default has
// no file (the data folder is refused), else "".
std::unique_ptr<PersistentSetting> makeTraceFilename(std::string* refusal = nullptr);

// "kx9" "Parameters<digit>" for security level 1 to 3 (other levels use 1): byte pairs
// (index, value) that change that level's anti-spoof parameter set; no default.
std::unique_ptr<PersistentSetting> makeAntiSpoofParameters(uint32_t securityLevel);

// The settings that live as long as the loaded library (null outside that time).
extern PersistentSetting* gpLowerLimitDPI;
extern PersistentSetting* gpTraceEnabled;

}  // namespace zel::settings
