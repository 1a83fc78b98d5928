// SPDX-License-Identifier: LGPL-2.1-or-later
// One named object of the Linux backend: a file in its object folder (object_folder.h), mapped
// once per process and shared by every handle of that name in the process.
//
// Life cycle, the same for every kind of object:
// - A creator builds the file unnamed (O_TMPFILE), sets its mode, size and initial content,
//   takes its holder lock and only then links it under its name: an opener never sees a
//   half-made object.
// - Every process holding the object keeps a shared record lock on it (per open file
//   description). An opener that can lock it exclusively knows that nobody holds it: the
//   object outlived its holders (a crash), so it is re-initialised in place, as if new.
// - The last holder to close (exclusive lock granted) unlinks the name.
// Header fields are written before publication and read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/status.h"

namespace zel::platform::detail {

enum class ObjectKind : uint32_t { mutex = 1, event = 2, semaphore = 3, sharedMemory = 4 };

enum class OpenMode { createOrOpen, openOnly };

class ObjectFile {
 public:
  // Called by the creator (or the re-initialiser) on the zero-filled payload before anyone
  // else can see it.
  using Initialiser = void (*)(void* payload, size_t size, const void* context);

  // Finds or makes the object `name` of `kind` with a payload of `payloadSize` bytes
  // (at least; an existing larger one is accepted). *existed: it was live before this call.
  static Status acquire(const std::string& name, ObjectKind kind, size_t payloadSize,
                        OpenMode mode, Initialiser init, const void* context,
                        std::shared_ptr<ObjectFile>* out, bool* existed);

  ~ObjectFile();
  ObjectFile(const ObjectFile&) = delete;
  ObjectFile& operator=(const ObjectFile&) = delete;

  void* payload() const noexcept { return m_payload; }
  size_t payloadSize() const noexcept { return m_payloadSize; }
  const std::string& name() const noexcept { return m_name; }

  // Test hook: the OS path of the object file.
  const std::string& path() const noexcept { return m_path; }

 private:
  ObjectFile() = default;

  int m_fd = -1;
  void* m_base = nullptr;
  size_t m_mapped = 0;
  void* m_payload = nullptr;
  size_t m_payloadSize = 0;
  std::string m_name;  // as the caller gave it
  std::string m_path;  // object folder + mapped name
  int m_pid = 0;       // process that opened it
};

}  // namespace zel::platform::detail
