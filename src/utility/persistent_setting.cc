// SPDX-License-Identifier: LGPL-2.1-or-later
#include "utility/persistent_setting.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "utility/vtrace.h"

namespace zel {

namespace {

// Caches one registry value as number, text or bytes and keeps it in step with the registry. Each
// public constructor tries read() first and installs its default only when that fails. Getters
// call readIfReloading() before they answer from the cache, while setters change the cache and
// then call write(). Registry failures are not reported by the setters.
std::atomic<platform::Registry*> gpTestRegistry{nullptr};

// atol rules: leading blanks, an optional sign, decimal digits; the result cut to 32 bits.
uint32_t leadingNumber(const std::string& text) {
  // Parsing stops at the first non-digit, so "12abc" gives 12 and text without a leading number
  // gives 0. "-1" becomes 4294967295 after the cut.
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<uint32_t>(v);
}

}  // namespace

platform::Registry& PersistentSetting::registry() {
  // Looked up on every access, so a registry swapped in by a test also serves settings that
  // already exist.
  platform::Registry* test = gpTestRegistry.load();
  return test ? *test : platform::Registry::Default();
}

void PersistentSetting::setRegistryForTesting(platform::Registry* registry) { gpTestRegistry.store(registry); }

PersistentSetting::PersistentSetting(const char* keyName, const char* valueName, Type type, Root root,
                                     uint32_t reload, uint32_t secondFlag)
    : m_reload(reload),
      m_secondFlag(secondFlag),
      m_type(type),
      m_valueName(valueName ? valueName : ""),
      m_keyName(keyName ? keyName : ""),
      m_keyPath("SOFTWARE\\Kelvarin\\" + m_keyName),
      m_root(root) {}

PersistentSetting::PersistentSetting(const char* keyName, const char* valueName, uint32_t defaultValue,
                                     Root root, uint32_t reload, uint32_t secondFlag)
    : PersistentSetting(keyName, valueName, kNumber, root, reload, secondFlag) {
  // A value of another registry type lands in the text member only: the number stays the default.
  m_number = defaultValue;
  if (!read()) {
    // With m_write at 0 the setter fills the cache but write() returns early, so a default is
    // never stored in the registry.
    m_write = 0;
    setValue(defaultValue);
    m_write = 1;
  }
}

PersistentSetting::PersistentSetting(const char* keyName, const char* valueName, const char* defaultText,
                                     Root root, uint32_t reload, uint32_t secondFlag)
    : PersistentSetting(keyName, valueName, kText, root, reload, secondFlag) {
  if (!read()) {
    m_write = 0;
    // A null default leaves the text unset, so getString() can return null; an empty default
    // yields an empty string instead.
    if (defaultText != nullptr) setString(defaultText);
    m_write = 1;
  }
}

PersistentSetting::PersistentSetting(const char* keyName, const char* valueName, const uint8_t* defaultData,
                                     int32_t defaultLength, Root root, uint32_t reload, uint32_t secondFlag)
    : PersistentSetting(keyName, valueName, kBinary, root, reload, secondFlag) {
  if (!read()) {
    m_write = 0;
    setBinary(defaultData, defaultLength);
    m_write = 1;
  }
}

bool PersistentSetting::read() {
  try {
    platform::RegistryKey key;
    if (!platform::isOk(registry().openKey(m_root, m_keyPath, &key))) return false;
    platform::ValueType type = platform::ValueType::none;
    uint32_t size = 0;
    const platform::Status query = key.queryValue(m_valueName, &type, &size);
    // Only the type is needed at this point, so moreData counts as success; the typed reads below
    // fetch the contents.
    if (!platform::isOk(query) && query != platform::Status::moreData) return false;
    switch (type) {
      case platform::ValueType::string: {
        std::string text;
        if (!platform::isOk(key.readString(m_valueName, &text))) return false;
        m_text = std::move(text);  // the setting keeps its own type
        return true;
      }
      case platform::ValueType::binary: {
        std::vector<uint8_t> data;
        if (!platform::isOk(key.readBinary(m_valueName, &data))) return false;
        // Unlike the other two cases, bytes found in the registry change the setting's type, so a
        // later write() stores binary.
        m_type = kBinary;
        m_binary = std::move(data);
        return true;
      }
      case platform::ValueType::dword: {
        uint32_t number = 0;
        if (!platform::isOk(key.readDword(m_valueName, &number))) return false;
        m_number = number;
        return true;
      }
      // An unhandled type counts as unread, which makes a constructor fall back to its default.
      default:
        ZELASSERT(false);
        return false;
    }
  } catch (...) {
    return false;  // an unreadable registry leaves the value as it was
  }
}

void PersistentSetting::write() {
  if (m_type == kNone || m_write == 0) return;
  try {
    platform::RegistryKey key;
    if (!platform::isOk(registry().createKey(m_root, m_keyPath, &key))) return;
    switch (m_type) {
      case kNumber:
        key.writeDword(m_valueName, m_number);
        break;
      case kText:
        key.writeString(m_valueName, m_text.value_or(std::string()));
        break;
      case kBinary:
        key.writeBinary(m_valueName, m_binary.data(), static_cast<uint32_t>(m_binary.size()));
        break;
      default:
        break;
    }
  } catch (...) {
    // Failed writes are ignored, as the registry's refusals are.
  }
}

bool PersistentSetting::reload() { return read(); }

uint32_t PersistentSetting::getValue() {
  readIfReloading();
  // Text settings are parsed again on each call, so the number follows whatever text was last read
  // or set.
  if (m_type == kText && m_text) m_number = leadingNumber(*m_text);
  return m_number;
}

void PersistentSetting::setValue(uint32_t value) {
  m_text.reset();
  m_binary.clear();
  m_number = value;
  // Formatted as signed: 4294967295 is kept as "-1", which leadingNumber() turns back into
  // 4294967295.
  if (m_type == kText && !m_text) m_text = std::to_string(static_cast<int32_t>(value));
  write();
}

const char* PersistentSetting::getString() {
  readIfReloading();
  // Number settings rebuild the text here, unsigned this time. The returned pointer refers to
  // m_text, so it is good only until that text is next changed.
  if (m_type == kNumber) m_text = std::to_string(m_number.load());
  return m_text ? m_text->c_str() : nullptr;
}

void PersistentSetting::setString(const char* text) {
  m_text.reset();
  m_binary.clear();
  // Setting text turns a number or binary setting into a text one, and write() then stores a
  // string.
  m_type = kText;
  m_text = std::string(text ? text : "");
  write();
}

int32_t PersistentSetting::getBinary(uint8_t* buffer, int32_t size) {
  readIfReloading();
  const auto length = static_cast<int32_t>(m_binary.size());
  // A null buffer asks for the stored length, letting a caller size its buffer first.
  if (buffer == nullptr) return length;
  // Copies at most what fits: 6 stored bytes and a size of 4 give 4. A zero or negative size
  // returns 0 before the memcpy.
  const int32_t n = std::min(size, length);
  if (n < 1) return 0;
  std::memcpy(buffer, m_binary.data(), static_cast<size_t>(n));
  return n;
}

int32_t PersistentSetting::setBinary(const uint8_t* data, int32_t length) {
  m_binary.clear();
  // Null data or a length below 1 leaves the value empty, and the method returns 0.
  if (data != nullptr && length > 0) m_binary.assign(data, data + length);
  m_type = kBinary;
  write();
  return static_cast<int32_t>(m_binary.size());
}

}  // namespace zel
