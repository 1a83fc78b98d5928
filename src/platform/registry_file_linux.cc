// SPDX-License-Identifier: LGPL-2.1-or-later
// File-backed registry of the Linux backend: one ".reg" hive file per root.
//
// Readers parse the file when its identity (inode, size, times) changed since the last
// parse; writers serialise on "<hive>.lock" (a record lock), re-read the hive under the
// lock, write the whole new text to a temporary file beside it and rename it over the hive,
// so readers see the old or the new file, never a mix, and no concurrent write is lost.
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/install_dirs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/registry_hive.h"
#include "platform/sys_linux.h"

namespace zel::platform {

namespace {

struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileIdentity& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileIdentity identityOf(const struct stat& st) {
  FileIdentity id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  return id;
}

class HiveFile {
 public:
  HiveFile(std::string path, std::string rootName, bool machine)
      : m_path(std::move(path)), m_rootName(std::move(rootName)), m_machine(machine) {}

  // Runs `read` on the current content.
  template <typename F>
  Status withHive(F read) {
    std::lock_guard<std::mutex> guard(m_lock);
    Status s = refresh();
    if (s != Status::ok) return s;
    return read(static_cast<const detail::Hive&>(m_hive));
  }

  // Runs `change` (returns true when it changed something) on the fresh content under the
  // file lock and stores the result.
  template <typename F>
  Status update(F change) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_path.empty()) return sys::fail(Status::accessDenied, "registry write", m_rootName, "no hive");
    if (!m_machine) {
      // A missing folder of the user's hive is made private; an existing one (which may be a
      // shared folder named by the setting) is left exactly as it is.
      const size_t slash = m_path.rfind('/');
      struct stat folder;
      if (slash != std::string::npos && slash > 0 &&
          sys::stat(m_path.substr(0, slash).c_str(), &folder) != 0) {
        if (Status s = createPrivateFolder(m_path.substr(0, slash)); s != Status::ok) return s;
      }
    }
    const std::string lockPath = m_path + ".lock";
    int lockFd = sys::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (lockFd < 0) return sys::fail("registry lock", lockPath, errno);
    if (sys::lock(lockFd, F_WRLCK, true) != 0) {
      const int e = errno;
      sys::close(lockFd);
      return sys::fail("registry lock", lockPath, e);
    }
    Status s = refresh(true);
    if (s == Status::ok) {
      detail::Hive next = m_hive;
      if (change(&next)) s = store(next);
    }
    sys::close(lockFd);  // releases the lock
    return s;
  }

 private:
  // Re-reads the hive when the file changed (always when `force`). REQUIRES: m_lock held.
  //
  // A file's identity can repeat: a freed inode number is soon given to the next temporary
  // file, and file times are coarse. So an identity is trusted only once the file has been
  // quiet for a while, and a writer, under the lock, always reads afresh.
  Status refresh(bool force = false) {
    if (m_path.empty()) {
      m_state = Status::ok;
      return Status::ok;
    }
    struct stat st;
    FileIdentity id;
    if (sys::stat(m_path.c_str(), &st) == 0) {
      id = identityOf(st);
    } else if (errno != ENOENT) {
      return sys::fail("registry stat", m_path, errno);
    }
    if (!force && m_parsed && id == m_identity && quietSince(id)) return m_state;
    m_parsed = true;
    m_identity = id;
    m_hive = detail::Hive();
    m_state = Status::ok;
    if (!id.exists) return m_state;
    int fd = sys::open(m_path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return m_state = sys::fail("registry open", m_path, errno);
    struct stat fst;
    std::string text;
    if (sys::fstat(fd, &fst) != 0) {
      const int e = errno;
      sys::close(fd);
      return m_state = sys::fail("registry fstat", m_path, e);
    }
    m_identity = identityOf(fst);
    if (!S_ISREG(fst.st_mode)) {
      sys::close(fd);
      return m_state = sys::fail(Status::untrusted, "registry open", m_path, "not a file");
    }
    // Anyone who may write the machine hive could switch security settings off: it must
    // belong to root (or to this very user, who can only mislead itself) and be writable by
    // nobody else.
    if (m_machine && (fst.st_mode & (S_IWGRP | S_IWOTH))) {
      sys::close(fd);
      return m_state = sys::fail(Status::untrusted, "registry open", m_path,
                                 "writable by group or others");
    }
    if (m_machine && fst.st_uid != 0 && fst.st_uid != sys::geteuid()) {
      sys::close(fd);
      return m_state = sys::fail(Status::untrusted, "registry open", m_path,
                                 "owned by another account");
    }
    text.resize(static_cast<size_t>(fst.st_size));
    ssize_t n = sys::readAll(fd, text.data(), text.size());
    const int e = errno;
    sys::close(fd);
    if (n < 0) return m_state = sys::fail("registry read", m_path, e);
    text.resize(static_cast<size_t>(n));
    std::string error;
    if (!detail::Hive::parse(text, m_rootName, &m_hive, &error)) {
      m_hive = detail::Hive();
      return m_state = sys::fail(Status::corrupt, "registry parse", m_path, error.c_str());
    }
    return m_state;
  }

  // Writes the new content to a temporary file and renames it over the hive.
  Status store(const detail::Hive& next) {
    const std::string text = next.format(m_rootName);
    const std::string temp =
        m_path + ".tmp." + std::to_string(processId()) + "." + std::to_string(threadId());
    mode_t mode = m_machine ? 0644 : 0600;
    struct stat st;
    if (m_machine && sys::stat(m_path.c_str(), &st) == 0) mode = st.st_mode & 0644;
    int fd = sys::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
    if (fd < 0) return sys::fail("registry write", temp, errno);
    int e = 0;
    if (sys::fchmod(fd, mode) != 0 || sys::writeAll(fd, text.data(), text.size()) < 0 ||
        sys::fsync(fd) != 0)
      e = errno;
    sys::close(fd);
    if (e == 0 && sys::rename(temp.c_str(), m_path.c_str()) != 0) e = errno;
    if (e != 0) {
      sys::unlink(temp.c_str());
      return sys::fail("registry write", m_path, e);
    }
    m_hive = next;
    if (sys::stat(m_path.c_str(), &st) == 0) m_identity = identityOf(st);
    m_state = Status::ok;
    return Status::ok;
  }

  // True when the file's last change lies well before now: its identity then names one
  // content only.
  static bool quietSince(const FileIdentity& id) {
    if (!id.exists) return true;
    timespec now;
    sys::clockTime(CLOCK_REALTIME, &now);
    const timespec& changed = id.ctime.tv_sec > id.mtime.tv_sec ? id.ctime : id.mtime;
    return now.tv_sec - changed.tv_sec >= 2;
  }

  std::mutex m_lock;
  const std::string m_path;
  const std::string m_rootName;
  const bool m_machine;
  bool m_parsed = false;
  FileIdentity m_identity;
  detail::Hive m_hive;
  Status m_state = Status::ok;
};

class FileRegistry final : public Registry {
 public:
  FileRegistry(const std::string& machineHive, const std::string& userHive,
               const std::string& machineDefaults = {})
      : m_machine(machineHive, "HKEY_LOCAL_MACHINE", true),
        m_user(userHive, "HKEY_CURRENT_USER", false),
        m_defaults(machineDefaults, "HKEY_LOCAL_MACHINE", true) {}

  Status keyExists(RegistryRoot root, const std::string& path) override {
    Status s = hive(root).withHive([&](const detail::Hive& h) {
      return h.hasKey(path) ? Status::ok : Status::notFound;
    });
    if (s != Status::notFound || root != RegistryRoot::localMachine) return s;
    return m_defaults.withHive([&](const detail::Hive& h) {
      return h.hasKey(path) ? Status::ok : Status::notFound;
    });
  }
  Status ensureKey(RegistryRoot root, const std::string& path) override {
    return hive(root).update([&](detail::Hive* h) { return h->addKey(path); });
  }
  Status getValue(RegistryRoot root, const std::string& path, const std::string& name,
                  RegistryValue* value) override {
    auto find = [&](const detail::Hive& h) {
      const RegistryValue* v = h.findValue(path, name);
      if (v == nullptr) return Status::notFound;
      *value = *v;
      return Status::ok;
    };
    Status s = hive(root).withHive(find);
    if (s != Status::notFound || root != RegistryRoot::localMachine) return s;
    // A value the machine has never been given comes from the configured defaults.
    return m_defaults.withHive(find);
  }
  Status setValue(RegistryRoot root, const std::string& path, const std::string& name,
                  const RegistryValue* value) override {
    bool missing = false;
    Status s = hive(root).update([&](detail::Hive* h) {
      if (value == nullptr && h->findValue(path, name) == nullptr) {
        missing = true;
        return false;
      }
      return h->setValue(path, name, value);
    });
    return (s == Status::ok && missing) ? Status::notFound : s;
  }

 private:
  HiveFile& hive(RegistryRoot root) { return root == RegistryRoot::localMachine ? m_machine : m_user; }
  HiveFile m_machine;
  HiveFile m_user;
  HiveFile m_defaults;  // read only
};

std::string defaultUserHive() {
  std::string env = environmentValue("ZEL_REGISTRY_USER");
  if (!env.empty()) return env;
  const std::string config = userConfigFolder();
  return config.empty() ? std::string() : config + "/zelQUARNE/user.reg";
}

// Settings written at run time are state: they live in the state folder, not among the
// configuration files.
std::string defaultMachineHive() {
  std::string env = environmentValue("ZEL_REGISTRY_MACHINE");
  return env.empty() ? std::string(kStateFolder) + "/machine.reg" : env;
}

// The administrator's defaults of machine settings, read where the machine hive has no value.
// A machine hive named by the environment is a world of its own: it takes no defaults unless
// they are named too.
std::string defaultMachineDefaults() {
  std::string env = environmentValue("ZEL_REGISTRY_DEFAULTS");
  if (!env.empty()) return env;
  if (!environmentValue("ZEL_REGISTRY_MACHINE").empty()) return {};
  return std::string(kConfigFolder) + "/defaults.reg";
}

}  // namespace

std::unique_ptr<Registry> Registry::createFileBacked(const std::string& machineHive,
                                                     const std::string& userHive,
                                                     const std::string& machineDefaults) {
  return std::make_unique<FileRegistry>(machineHive, userHive, machineDefaults);
}

Registry& Registry::Default() {
  // Never destroyed: settings read or written during process exit stay safe.
  static Registry* registry =
      new FileRegistry(defaultMachineHive(), defaultUserHive(), defaultMachineDefaults());
  return *registry;
}

}  // namespace zel::platform
