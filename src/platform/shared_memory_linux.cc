// SPDX-License-Identifier: LGPL-2.1-or-later
// Named shared memory of the Linux backend: the payload of an object file (see
// object_file_linux.h), page-aligned after the object header.
#include "platform/shared_memory.h"

#include "platform/object_file_linux.h"
#include "platform/sys_linux.h"

namespace zel::platform {

using detail::ObjectFile;
using detail::ObjectKind;
using detail::OpenMode;

SharedMemory::SharedMemory() noexcept = default;
SharedMemory::SharedMemory(SharedMemory&& other) noexcept = default;
SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept = default;
SharedMemory::~SharedMemory() = default;

namespace {

// Shared by create() and open(): it rejects bad arguments before any object file is touched, then
// leaves finding or making the block to ObjectFile::acquire.
Status openBlock(const std::string& name, size_t size, OpenMode mode,
                 std::shared_ptr<ObjectFile>* file, bool* existed) {
  if (name.empty()) return sys::fail(Status::invalidArgument, "shared memory", name, "empty name");
  // Only creation needs a length; with openOnly a size of 0 passes through to acquire().
  if (mode == OpenMode::createOrOpen && size == 0)
    return sys::fail(Status::invalidArgument, "shared memory", name, "size 0");
  // The creator's file is zero-filled by construction; nothing to initialise.
  return ObjectFile::acquire(name, ObjectKind::sharedMemory, size, mode, nullptr, nullptr, file,
                             existed);
}

}  // namespace

Status SharedMemory::create(const std::string& name, size_t size, bool* existed) noexcept {
  // The old block is let go before the arguments are checked, so after any failure, even an empty
  // name, isValid() is false.
  close();
  Status s = openBlock(name, size, OpenMode::createOrOpen, &m_file, existed);
  if (s != Status::ok) return s;
  m_data = m_file->payload();
  // The size comes from the file, not the argument: asking for 4096 bytes of an existing 8192-byte
  // block gives size() 8192.
  m_size = m_file->payloadSize();
  m_name = name;
  return Status::ok;
}

Status SharedMemory::open(const std::string& name, size_t size) noexcept {
  close();
  Status s = openBlock(name, size, OpenMode::openOnly, &m_file, nullptr);
  // m_file may be dereferenced only after ok; the view fields stay cleared otherwise.
  if (s != Status::ok) return s;
  m_data = m_file->payload();
  m_size = m_file->payloadSize();
  m_name = name;
  return Status::ok;
}

// m_data points into the payload held through m_file, so both go together. Calling it on an empty
// handle changes nothing.
void SharedMemory::close() noexcept {
  m_file.reset();
  m_data = nullptr;
  m_size = 0;
  m_name.clear();
}

}  // namespace zel::platform
