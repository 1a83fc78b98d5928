// SPDX-License-Identifier: LGPL-2.1-or-later
// The content of one registry root and its ".reg" text form, shared by the file-backed and
// the in-memory registry.
//
// Text form: "Windows Registry Editor Version 5.00", then [ROOT\path] sections with
// "name"="text", "name"=dword:0000002a, "name"=hex:01,02 and "name"=hex(N):... lines; @ is
// the default value. UTF-8 without BOM and LF line ends are written; a BOM, CRLF, comment
// lines (;) and hex lines continued with '\' are accepted. Only \\ and \" are escapes.
// Not thread-safe: its owner locks.
#pragma once

#include <map>
#include <string>

#include "platform/registry.h"

namespace zel::platform::detail {

class Hive {
 public:
  // Keys and values are found case-insensitively; names keep the case they were given.
  bool hasKey(const std::string& path) const;
  // Returns true when something changed.
  bool addKey(const std::string& path);
  const RegistryValue* findValue(const std::string& path, const std::string& name) const;
  // value == nullptr deletes. Returns true when something changed.
  bool setValue(const std::string& path, const std::string& name, const RegistryValue* value);

  // rootName: "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER". On failure *error says where.
  static bool parse(const std::string& text, const std::string& rootName, Hive* hive,
                    std::string* error);
  std::string format(const std::string& rootName) const;

  // "SOFTWARE\\Kelvarin\\" -> "SOFTWARE\\Kelvarin" (outer and doubled backslashes dropped).
  static std::string normalisePath(const std::string& path);

 private:
  struct Value {
    std::string name;
    RegistryValue value;
  };
  struct Key {
    std::string path;
    std::map<std::string, Value> values;  // by lower-cased name
  };
  std::map<std::string, Key> m_keys;  // by lower-cased path; "" is the root
};

}  // namespace zel::platform::detail
