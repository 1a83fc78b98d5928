// SPDX-License-Identifier: LGPL-2.1-or-later
// Status of a platform call: one small enum for every facility of the layer.
//
// Every failing call has already written one error line to the error sink (error_sink.h)
// naming the operation, the object and the OS error; callers only decide what to do.
#pragma once

#include <cstdint>

namespace zel::platform {

enum class Status : int32_t {
  ok = 0,
  notFound,         // open-only of a missing object, key or value
  accessDenied,     // the OS refused the operation (EACCES, EPERM, read-only hive)
  untrusted,        // the object exists but its owner or permission bits are not acceptable
  wrongKind,        // the name belongs to an object of another kind (an event opened as a mutex)
  invalidArgument,  // bad name (too long, empty, NUL), bad size or count, invalid handle
  sizeMismatch,     // shared memory smaller than the size asked for; it is not mapped
  moreData,         // the caller's buffer is too small; the needed size was returned
  limitExceeded,    // a semaphore release past its maximum count
  corrupt,          // a hive file that does not parse; it is left untouched
  noMemory,         // allocation or mapping failed for lack of memory
  unsupported,      // the facility is not available on this backend
  failed,           // any other OS failure
};

// "ok", "notFound", ...; "unknown" for values outside the enum.
const char* statusName(Status status) noexcept;

inline bool isOk(Status status) noexcept { return status == Status::ok; }

}  // namespace zel::platform
