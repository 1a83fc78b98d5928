// SPDX-License-Identifier: LGPL-2.1-or-later
// SystemWideLONG: a signed 32-bit value in a 4-byte named shared block that every process on
// the machine (library and service) sees under the same name. Only the process that creates
// the block stores the initial value; openers leave it as it is. Every operation is one atomic
// instruction on the shared word. When the block could not be made, the operations fall back
// to fixed answers (value and increment 0, exchange returns its argument).
#pragma once

#include <cstdint>
#include <string>

#include "platform/shared_memory.h"

namespace zel {

class SystemWideLONG {
 public:
  static constexpr char kNamePrefix[] = "Global\\Kelvarin Sensors,Inc. SystemWideLONG:";

  SystemWideLONG(const char* name, int32_t initial);
  ~SystemWideLONG() = default;
  SystemWideLONG(const SystemWideLONG&) = delete;
  SystemWideLONG& operator=(const SystemWideLONG&) = delete;

  int32_t increment();           // the new value
  int32_t add(int32_t delta);    // the new value
  int32_t exchange(int32_t v);   // the previous value
  int32_t value() const;

  bool isValid() const { return m_value != nullptr; }
  bool created() const { return m_created; }
  const std::string& objectName() const { return m_objectName; }

 private:
  platform::SharedMemory m_mapping;
  int32_t* m_value = nullptr;
  bool m_created = false;
  std::string m_objectName;
};

}  // namespace zel
