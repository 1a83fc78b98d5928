// SPDX-License-Identifier: LGPL-2.1-or-later
// A system-wide 32-bit value in the same shared word as SystemWideLONG
// ("Global\Kelvarin Sensors,Inc. SystemWideLONG:" + name), with the choice of access the
// service link needs: the service creates the counters it serves, the library opens them.
// Operations are single atomic instructions on the shared word; any thread may use them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/shared_memory.h"
#include "protocol/object_access.h"

namespace zel {

class SharedCounter {
 public:
  SharedCounter(const char* name, int32_t initial, ObjectAccess access) noexcept;
  SharedCounter(const SharedCounter&) = delete;
  SharedCounter& operator=(const SharedCounter&) = delete;

  bool isValid() const noexcept { return m_value != nullptr; }
  // Whether this object made the word (and so set its initial value).
  bool created() const noexcept { return m_created; }

  int32_t value() const noexcept;                // 0 without a value
  int32_t increment() noexcept;                  // new value; 0 without a value
  int32_t decrement() noexcept;                  // new value; 0 without a value
  int32_t exchange(int32_t v) noexcept;          // previous value; v without a value

  static std::string objectName(const char* name);

 private:
  platform::SharedMemory m_memory;
  int32_t* m_value = nullptr;
  bool m_created = false;
};

}  // namespace zel
