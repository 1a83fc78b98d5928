// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/library_settings.h"

#include <string>

#include "utility/data_folder.h"

namespace zel::settings {

// Defines the two settings that outlive a single call, plus the factories that build settings.
// Both pointers start null; libraryAttach fills them with released objects and libraryDetach
// deletes them and resets them to null.
PersistentSetting* gpLowerLimitDPI = nullptr;
PersistentSetting* gpTraceEnabled = nullptr;

std::unique_ptr<PersistentSetting> make(const NumberSetting& s) {
  return std::make_unique<PersistentSetting>(s.key, s.value, s.defaultValue, s.root, s.reload, s.secondFlag);
}

std::unique_ptr<PersistentSetting> makeTraceFilename(std::string* refusal) {
  std::string path, why;
  // A refused folder gives an empty default text, and the reason travels separately through why.
  if (!dataFolderPath(kTraceDefaultFile, &path, &why)) path.clear();
  if (refusal != nullptr) *refusal = why;
  return std::make_unique<PersistentSetting>(kTraceFilenameKey, kTraceFilenameValue, path.c_str(),
                                             Root::localMachine, 1, 1);
}

std::unique_ptr<PersistentSetting> makeAntiSpoofParameters(uint32_t securityLevel) {
  // Clamping first keeps the suffix to one digit: 3 gives "Parameters3", 7 gives "Parameters1".
  if (securityLevel < 1 || securityLevel > 3) securityLevel = 1;
  const std::string name = "Parameters" + std::string(1, static_cast<char>('0' + securityLevel));
  return std::make_unique<PersistentSetting>("kx9", name.c_str(), static_cast<const uint8_t*>(nullptr), 0,
                                             Root::localMachine, 1, 1);
}

}  // namespace zel::settings
