// SPDX-License-Identifier: LGPL-2.1-or-later
// Registry keys over any backend (see registry.h).
#include "platform/registry.h"

#include <cstring>

#include "platform/registry_hive.h"

namespace zel::platform {

namespace {

// Names that the hive's line format cannot hold would make the whole hive unreadable.
bool storableName(const std::string& s) noexcept {
  for (char c : s)
    if (c == '\n' || c == '\r' || c == '\0') return false;
  return true;
}

}  // namespace

// The handle is filled only on success, so a failed open leaves *key as it was. With the
// file-backed registry a machine key found only in the defaults hive opens too; a write through it
// goes to the machine hive.
Status Registry::openKey(RegistryRoot root, const std::string& path, RegistryKey* key) {
  if (key == nullptr) return Status::invalidArgument;
  Status s = keyExists(root, path);
  if (s != Status::ok) return s;
  key->m_registry = this;
  key->m_root = root;
  key->m_path = detail::Hive::normalisePath(path);
  return Status::ok;
}

// The path is checked here because ensureKey may write it into the hive; openKey only looks it up.
Status Registry::createKey(RegistryRoot root, const std::string& path, RegistryKey* key) {
  if (key == nullptr || !storableName(path)) return Status::invalidArgument;
  Status s = ensureKey(root, path);
  if (s != Status::ok) return s;
  key->m_registry = this;
  key->m_root = root;
  key->m_path = detail::Hive::normalisePath(path);
  return Status::ok;
}

// Fetches the whole value to report its type and size; either pointer may be null. A string counts
// one byte more than is stored: "abc" gives 4.
Status RegistryKey::queryValue(const std::string& valueName, ValueType* type, uint32_t* size) const {
  if (!m_registry) return Status::invalidArgument;
  RegistryValue v;
  Status s = m_registry->getValue(m_root, m_path, valueName, &v);
  if (s != Status::ok) return s;
  if (type) *type = static_cast<ValueType>(v.type);
  const bool text = v.type == static_cast<uint32_t>(ValueType::string);
  if (size) *size = static_cast<uint32_t>(v.data.size() + (text ? 1 : 0));
  return Status::ok;
}

Status RegistryKey::readValue(const std::string& valueName, ValueType* type, void* buffer,
                              uint32_t* size) const {
  if (!m_registry || size == nullptr) return Status::invalidArgument;
  RegistryValue v;
  Status s = m_registry->getValue(m_root, m_path, valueName, &v);
  if (s != Status::ok) return s;
  if (type) *type = static_cast<ValueType>(v.type);
  const bool text = v.type == static_cast<uint32_t>(ValueType::string);
  const uint32_t needed = static_cast<uint32_t>(v.data.size() + (text ? 1 : 0));
  // The caller's capacity is saved because *size is overwritten before the test. A call with a
  // null buffer thus asks for the size and a second one fetches the value; "abc" with room for 3
  // gives moreData and *size 4.
  const uint32_t room = *size;
  *size = needed;
  if (buffer == nullptr || room < needed) return Status::moreData;
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (!v.data.empty()) std::memcpy(buffer, v.data.data(), v.data.size());
  if (text) static_cast<char*>(buffer)[v.data.size()] = '\0';
  return Status::ok;
}

Status RegistryKey::readDword(const std::string& valueName, uint32_t* value) const {
  if (!m_registry || value == nullptr) return Status::invalidArgument;
  RegistryValue v;
  Status s = m_registry->getValue(m_root, m_path, valueName, &v);
  if (s != Status::ok) return s;
  // The length is tested as well as the type, since four bytes are then read by index and joined
  // lowest first: 2C 01 00 00 gives 300. The cast keeps a top byte of 0x80 or more out of an int's
  // sign bit.
  if (v.type != static_cast<uint32_t>(ValueType::dword) || v.data.size() != 4)
    return Status::wrongKind;
  *value = v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<uint32_t>(v.data[3]) << 24;
  return Status::ok;
}

Status RegistryKey::readString(const std::string& valueName, std::string* value) const {
  if (!m_registry || value == nullptr) return Status::invalidArgument;
  RegistryValue v;
  Status s = m_registry->getValue(m_root, m_path, valueName, &v);
  if (s != Status::ok) return s;
  // Checked before the assignment, so *value is untouched on wrongKind.
  if (v.type != static_cast<uint32_t>(ValueType::string)) return Status::wrongKind;
  value->assign(v.data.begin(), v.data.end());
  return Status::ok;
}

Status RegistryKey::readBinary(const std::string& valueName, std::vector<uint8_t>* value) const {
  if (!m_registry || value == nullptr) return Status::invalidArgument;
  RegistryValue v;
  Status s = m_registry->getValue(m_root, m_path, valueName, &v);
  if (s != Status::ok) return s;
  if (v.type != static_cast<uint32_t>(ValueType::binary)) return Status::wrongKind;
  *value = std::move(v.data);
  return Status::ok;
}

Status RegistryKey::writeDword(const std::string& valueName, uint32_t value) const {
  if (!m_registry || !storableName(valueName)) return Status::invalidArgument;
  RegistryValue v;
  v.type = static_cast<uint32_t>(ValueType::dword);
  // Lowest byte first whatever the machine's byte order, to match readDword.
  v.data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return m_registry->setValue(m_root, m_path, valueName, &v);
}

Status RegistryKey::writeString(const std::string& valueName, const std::string& value) const {
  if (!m_registry || !storableName(valueName)) return Status::invalidArgument;
  RegistryValue v;
  v.type = static_cast<uint32_t>(ValueType::string);
  v.data.assign(value.begin(), value.end());
  return m_registry->setValue(m_root, m_path, valueName, &v);
}

Status RegistryKey::writeBinary(const std::string& valueName, const void* data, uint32_t size) const {
  // A null pointer is accepted with size 0, which stores an empty binary value.
  if (!m_registry || !storableName(valueName) || (data == nullptr && size > 0))
    return Status::invalidArgument;
  RegistryValue v;
  v.type = static_cast<uint32_t>(ValueType::binary);
  if (size > 0) v.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  return m_registry->setValue(m_root, m_path, valueName, &v);
}

Status RegistryKey::deleteValue(const std::string& valueName) const {
  if (!m_registry) return Status::invalidArgument;
  // A null value asks the backend to delete. The name needs no storableName check, as a delete
  // puts no name into the hive. The file-backed registry answers notFound for a missing value,
  // also when only the defaults hive has it.
  return m_registry->setValue(m_root, m_path, valueName, nullptr);
}

}  // namespace zel::platform
