// SPDX-License-Identifier: LGPL-2.1-or-later
// Registry: keys with DWORD, string and binary values under a local-machine and a
// current-user root.
//
// The default registry keeps each root in a text hive in ".reg" export format: the machine
// hive at $ZEL_REGISTRY_MACHINE (default <localstatedir>/lib/zelQUARNE/machine.reg: settings
// written at run time are state), the user hive at $ZEL_REGISTRY_USER (default
// $XDG_CONFIG_HOME/zelQUARNE/user.reg). Machine values the machine hive lacks are read from the
// read-only defaults hive $ZEL_REGISTRY_DEFAULTS (default <sysconfdir>/zelQUARNE/defaults.reg;
// none when only $ZEL_REGISTRY_MACHINE is set), under the machine hive's trust rules. Key paths use '\'
// ("SOFTWARE\Kelvarin\VTrace"); key and value names compare case-insensitively; the empty
// value name is the key's default value. Many processes may read and write at once: a write
// locks the hive, re-reads it, and replaces it atomically, so no write is lost or torn.
// A hive that does not parse makes every call on that root fail with corrupt, and it is
// never rewritten. The machine hive is never created or loosened by a user process: writes
// the OS refuses fail with accessDenied, which callers may ignore; a machine hive that group
// or others may write, or that belongs to an account other than root and the current user,
// is not trusted (untrusted: every call on that root fails). A missing hive is an empty one.
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

namespace zel::platform {

enum class RegistryRoot { localMachine, currentUser };

// Value types, numbered as in the ".reg" format.
enum class ValueType : uint32_t { none = 0, string = 1, binary = 3, dword = 4 };

class Registry;

// A key handle: which registry, root and path. Cheap to copy; stays usable while its
// registry lives. Operations never create the key except the write* ones.
class RegistryKey {
 public:
  RegistryKey() = default;
  bool isValid() const noexcept { return m_registry != nullptr; }

  // Type and size in bytes of a value: a dword is 4, a string its length plus the
  // terminating zero, binary its length. notFound when missing.
  Status queryValue(const std::string& valueName, ValueType* type, uint32_t* size) const;

  // Copies the value into buffer (a string with its terminating zero). On entry *size is the
  // buffer size; on return the value's size. moreData (nothing copied) when it is too small.
  Status readValue(const std::string& valueName, ValueType* type, void* buffer,
                   uint32_t* size) const;

  // Typed reads: notFound, or wrongKind when the value has another type.
  Status readDword(const std::string& valueName, uint32_t* value) const;
  Status readString(const std::string& valueName, std::string* value) const;
  Status readBinary(const std::string& valueName, std::vector<uint8_t>* value) const;

  // Writes create the key (and its parents) when needed.
  Status writeDword(const std::string& valueName, uint32_t value) const;
  Status writeString(const std::string& valueName, const std::string& value) const;
  Status writeBinary(const std::string& valueName, const void* data, uint32_t size) const;
  Status deleteValue(const std::string& valueName) const;

  RegistryRoot root() const noexcept { return m_root; }
  const std::string& path() const noexcept { return m_path; }

 private:
  friend class Registry;
  Registry* m_registry = nullptr;
  RegistryRoot m_root = RegistryRoot::localMachine;
  std::string m_path;
};

// A stored value with its raw bytes (a string without its terminating zero; a dword as 4
// little-endian bytes). Other numbered types read from a hive keep their bytes as they are.
struct RegistryValue {
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // The process-wide file-backed registry at the configured hive paths (read when first
  // used). Never destroyed, so calls during process exit stay safe.
  static Registry& Default();

  // Hives at explicit paths (empty path: that root is always empty and refuses writes), with
  // an optional read-only hive of machine defaults.
  static std::unique_ptr<Registry> createFileBacked(const std::string& machineHive,
                                                    const std::string& userHive,
                                                    const std::string& machineDefaults = {});

  // Headless registry held in memory, for tests.
  static std::unique_ptr<Registry> createInMemory();

  // notFound when the key does not exist.
  Status openKey(RegistryRoot root, const std::string& path, RegistryKey* key);

  // Opens the key, creating it (and its parents) when missing.
  Status createKey(RegistryRoot root, const std::string& path, RegistryKey* key);

  // Backend interface: keys are full paths below the root, compared case-insensitively.
  // getValue fills *value; setValue with value == nullptr deletes the value.
  virtual Status keyExists(RegistryRoot root, const std::string& path) = 0;
  virtual Status ensureKey(RegistryRoot root, const std::string& path) = 0;
  virtual Status getValue(RegistryRoot root, const std::string& path, const std::string& name,
                          RegistryValue* value) = 0;
  virtual Status setValue(RegistryRoot root, const std::string& path, const std::string& name,
                          const RegistryValue* value) = 0;
};

}  // namespace zel::platform
