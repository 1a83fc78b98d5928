// SPDX-License-Identifier: LGPL-2.1-or-later
// PersistentSetting: one registry value below "SOFTWARE\Kelvarin\<key>", under the machine or
// the user root, with its default. It is read at construction and kept in memory; with the
// reload flag every read goes to the registry first. Setters write straight back (failures,
// such as a user writing to the root-owned machine hive, are ignored); a default is never
// written. Not locked: each object belongs to one thread, apart from the number of the
// process-wide settings, which is a single word.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace zel {

class PersistentSetting {
 public:
  enum Type : uint32_t { kNone = 0, kNumber = 1, kText = 2, kBinary = 3 };
  using Root = platform::RegistryRoot;

  PersistentSetting(const char* keyName, const char* valueName, uint32_t defaultValue, Root root,
                    uint32_t reload, uint32_t secondFlag);
  PersistentSetting(const char* keyName, const char* valueName, const char* defaultText, Root root,
                    uint32_t reload, uint32_t secondFlag);
  PersistentSetting(const char* keyName, const char* valueName, const uint8_t* defaultData,
                    int32_t defaultLength, Root root, uint32_t reload, uint32_t secondFlag);
  virtual ~PersistentSetting() = default;
  PersistentSetting(const PersistentSetting&) = delete;
  PersistentSetting& operator=(const PersistentSetting&) = delete;

  uint32_t getValue();
  void setValue(uint32_t value);
  void setValue(bool value) { setValue(static_cast<uint32_t>(value ? 1 : 0)); }

  // The text, or null when there is none.
  const char* getString();
  void setString(const char* text);

  // Without a buffer: the stored length. Otherwise copies min(size, length) bytes.
  int32_t getBinary(uint8_t* buffer, int32_t size);
  int32_t setBinary(const uint8_t* data, int32_t length);

  // Reads the registry now; true when the value was there.
  bool reload();

  Type type() const { return m_type; }
  uint32_t reloadFlag() const { return m_reload; }
  uint32_t secondFlag() const { return m_secondFlag; }
  const std::string& keyPath() const { return m_keyPath; }
  const std::string& valueName() const { return m_valueName; }
  Root root() const { return m_root; }

  // The registry every setting uses (the platform's default one unless a test replaced it).
  static platform::Registry& registry();
  static void setRegistryForTesting(platform::Registry* registry);

 private:
  PersistentSetting(const char* keyName, const char* valueName, Type type, Root root, uint32_t reload,
                    uint32_t secondFlag);
  bool read();
  void write();
  void readIfReloading() {
    if (m_reload == 1) read();
  }

  uint32_t m_reload;
  uint32_t m_secondFlag;
  Type m_type;
  std::string m_valueName;
  std::string m_keyName;
  std::string m_keyPath;
  std::atomic<uint32_t> m_number{0};
  std::optional<std::string> m_text;
  std::vector<uint8_t> m_binary;
  uint32_t m_write = 1;
  Root m_root;
};

}  // namespace zel
