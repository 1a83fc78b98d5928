// SPDX-License-Identifier: LGPL-2.1-or-later
// Folders of the named objects of the Linux backend (see object_folder.h).
#include "platform/object_folder.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/object_name.h"
#include "platform/sys_linux.h"

namespace zel::platform {

namespace {

// Chooses the folder of a named object from its name and the environment, and checks the service's
// folder before objects are created there. objectFolderFor asks isClientObjectName and then reads
// the matching folder setting, where an unset and an empty variable count alike.
// checkServiceObjectFolder keeps the paths that passed in a process-wide set behind a mutex.
std::string environmentFolder(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string();
}

// Machine-wide objects that each client process creates for itself.
constexpr const char* kClientObjectNames[] = {
    "Global\\Kelvarin_init_segEventNotifierLock",
    "Global\\Kelvarin_init_segGPIOMutex",
    "Global\\Kelvarin Sensors,Inc. SystemWideLONG:VTraceLastTick",
    "Global\\Kelvarin Sensors,Inc. SystemWideLONG:VTraceTotalTicks",
};

}  // namespace

std::string clientObjectFolder() {
  const std::string folder = environmentFolder("ZEL_OBJECT_DIR");
  return folder.empty() ? "/dev/shm" : folder;
}

std::string serviceObjectFolder() {
  std::string folder = environmentFolder("ZEL_SERVICE_OBJECT_DIR");
  // With only ZEL_OBJECT_DIR set, to /tmp/a for example, both kinds of object land in /tmp/a.
  if (folder.empty()) folder = environmentFolder("ZEL_OBJECT_DIR");
  return folder.empty() ? std::string("/run/") + kObjectFolderService : folder;
}

bool isClientObjectName(const std::string& name) noexcept {
  // A name that is not global belongs to the clients at once; a global one must equal a table
  // entry exactly, else it goes to the service's folder.
  if (!isGlobalName(name)) return true;
  for (const char* own : kClientObjectNames)
    if (name == own) return true;
  return false;
}

std::string objectFolderFor(const std::string& name) {
  return isClientObjectName(name) ? clientObjectFolder() : serviceObjectFolder();
}

Status checkServiceObjectFolder(const std::string& folder) {
  // Checked once per folder and process; a folder that passed stays this account's own.
  static std::mutex lock;
  static std::set<std::string> checked;
  std::lock_guard<std::mutex> guard(lock);
  if (checked.count(folder) != 0) return Status::ok;
  // A folder that already exists is no error here, but it still has to pass the checks below.
  if (sys::mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST)
    return sys::fail("service object folder", folder, errno);
  struct stat st;
  Status result = Status::ok;
  // lstat does not follow a link, so even a link to a suitable folder fails the S_ISDIR test.
  if (sys::lstat(folder.c_str(), &st) != 0)
    result = sys::fail("service object folder", folder, errno);
  else if (!S_ISDIR(st.st_mode))
    result = sys::fail(Status::untrusted, "service object folder", folder, "a link or not a folder");
  else if (st.st_uid != sys::geteuid())
    result = sys::fail(Status::untrusted, "service object folder", folder, "owned by another account");
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    result = sys::fail(Status::untrusted, "service object folder", folder, "others can create in it");
  // Only a pass is remembered; after a failure the next call checks again.
  if (result == Status::ok) checked.insert(folder);
  return result;
}

}  // namespace zel::platform
