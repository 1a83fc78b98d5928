// SPDX-License-Identifier: LGPL-2.1-or-later
// Named object files of the Linux backend (see object_file_linux.h).
#include "platform/object_file_linux.h"

#include "platform/object_folder.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "platform/object_name.h"
#include "platform/service_status.h"
#include "platform/sys_linux.h"

namespace zel::platform::detail {

namespace {

constexpr uint32_t kMagic = 0x4F4C455Au;  // "ZELO"
constexpr uint32_t kVersion = 1;
constexpr size_t kPage = 4096;
constexpr size_t kSyncPayloadOffset = 64;

struct ObjectHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t kind;
  uint32_t reserved;
  uint64_t payloadOffset;
  uint64_t payloadSize;
};
static_assert(sizeof(ObjectHeader) <= kSyncPayloadOffset);

size_t roundUp(size_t n) { return (n + kPage - 1) / kPage * kPage; }

size_t payloadOffsetFor(ObjectKind kind) {
  // Shared memory is handed out page-aligned; sync objects share the header's page.
  return kind == ObjectKind::sharedMemory ? kPage : kSyncPayloadOffset;
}

// The account that owns the objects the library only opens (the service's): the one the service
// must run as, so a client trusts the registered service's objects without being told its
// account (service_status.h).
bool serviceAccount(uid_t* uid) {
  uint32_t account = 0;
  if (!serviceStatusBoard().requiredAccount(kObjectFolderService, &account)) return false;
  *uid = static_cast<uid_t>(account);
  return true;
}

// Objects are shared with a group only when ZEL_OBJECT_GROUP names one (name or gid).
Status objectGroup(bool* haveGroup, gid_t* gid) {
  *haveGroup = false;
  const char* env = std::getenv("ZEL_OBJECT_GROUP");
  if (env == nullptr || *env == '\0') return Status::ok;
  char* end = nullptr;
  unsigned long n = std::strtoul(env, &end, 10);
  if (end != env && *end == '\0') {
    *gid = static_cast<gid_t>(n);
    *haveGroup = true;
    return Status::ok;
  }
  std::vector<char> buffer(16384);
  struct group gr;
  struct group* found = nullptr;
  if (getgrnam_r(env, &gr, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return sys::fail(Status::invalidArgument, "object group", env, "no such group");
  *gid = found->gr_gid;
  *haveGroup = true;
  return Status::ok;
}

Status checkTrust(const struct stat& st, OpenMode mode, const std::string& name) {
  if (!S_ISREG(st.st_mode)) return sys::fail(Status::untrusted, "object check", name, "not a file");
  if (st.st_mode & S_IRWXO)
    return sys::fail(Status::untrusted, "object check", name, "grants access to others");
  uid_t service = 0;
  const bool haveService = serviceAccount(&service);
  const bool byService = haveService && st.st_uid == service;
  if (mode == OpenMode::openOnly ? !byService : !(byService || st.st_uid == sys::geteuid()))
    return sys::fail(Status::untrusted, "object check", name, "owned by another account");
  return Status::ok;
}

struct ObjectTable {
  std::mutex lock;
  std::unordered_map<std::string, std::weak_ptr<ObjectFile>> byName;
};

ObjectTable& table() {
  // Never destroyed: handles closed during process exit still find it.
  static ObjectTable* t = new ObjectTable;
  return *t;
}

void backoff(int attempt) {
  if (attempt < 50)
    sys::yield();
  else
    sys::sleepFor(timespec{0, 1000000L});
}

}  // namespace

// Everything the process needs to keep of one mapped object file.
struct OpenedFile {
  int fd = -1;
  void* base = nullptr;
  size_t mapped = 0;
  ObjectHeader header{};
};

namespace {

// Writes a fresh header and content into `fd` (sized and mapped here). The caller holds
// either nothing (an unnamed new file) or the exclusive lock (a dead object).
Status initialise(OpenedFile* f, const std::string& name, ObjectKind kind, size_t payloadSize,
                  ObjectFile::Initialiser init, const void* context) {
  const size_t offset = payloadOffsetFor(kind);
  const size_t fileSize = roundUp(offset + payloadSize);
  bool haveGroup = false;
  gid_t gid = 0;
  if (Status s = objectGroup(&haveGroup, &gid); s != Status::ok) return s;
  struct stat st;
  if (sys::fstat(f->fd, &st) != 0) return sys::fail("object fstat", name, errno);
  // A dead object of the service account keeps the (already checked) mode it has.
  if (st.st_uid == sys::geteuid()) {
    if (haveGroup && sys::fchown(f->fd, static_cast<uid_t>(-1), gid) != 0)
      return sys::fail("object chown", name, errno);
    // Exactly owner (and group) read-write, whatever the umask says.
    if (sys::fchmod(f->fd, haveGroup ? 0660 : 0600) != 0)
      return sys::fail("object chmod", name, errno);
  }
  // Truncating to 0 first zero-fills a re-initialised object.
  if (sys::ftruncate(f->fd, 0) != 0 || sys::ftruncate(f->fd, static_cast<off_t>(fileSize)) != 0)
    return sys::fail("object ftruncate", name, errno);
  void* base = sys::mmap(fileSize, f->fd, 0);
  if (base == MAP_FAILED) return sys::fail("object mmap", name, errno);
  f->base = base;
  f->mapped = fileSize;
  f->header = ObjectHeader{kMagic, kVersion, static_cast<uint32_t>(kind), 0, offset, payloadSize};
  if (init) init(static_cast<char*>(base) + offset, payloadSize, context);
  std::memcpy(base, &f->header, sizeof f->header);
  return Status::ok;
}

void discard(OpenedFile* f) {
  if (f->base) sys::munmap(f->base, f->mapped);
  if (f->fd >= 0) sys::close(f->fd);
  *f = OpenedFile{};
}

// Reads and checks the header of a live object and maps it.
Status mapExisting(OpenedFile* f, const std::string& name, ObjectKind kind, size_t payloadSize,
                   const struct stat& st) {
  ObjectHeader h{};
  if (static_cast<size_t>(st.st_size) < sizeof h)
    return sys::fail(Status::corrupt, "object open", name, "no header");
  void* base = sys::mmap(static_cast<size_t>(st.st_size), f->fd, 0);
  if (base == MAP_FAILED) return sys::fail("object mmap", name, errno);
  f->base = base;
  f->mapped = static_cast<size_t>(st.st_size);
  std::memcpy(&h, base, sizeof h);
  if (h.magic != kMagic || h.version != kVersion)
    return sys::fail(Status::corrupt, "object open", name, "not an object of this system");
  if (h.kind != static_cast<uint32_t>(kind))
    return sys::fail(Status::wrongKind, "object open", name, "an object of another kind");
  if (h.payloadOffset != payloadOffsetFor(kind) || h.payloadOffset + h.payloadSize > f->mapped)
    return sys::fail(Status::corrupt, "object open", name, "header does not match the file");
  if (h.payloadSize < payloadSize)
    return sys::fail(Status::sizeMismatch, "object open", name, "smaller than the size asked for");
  f->header = h;
  return Status::ok;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Creates the object unnamed and links it under `path`. EEXIST in *err when someone else
// published first.
Status publishNew(OpenedFile* f, const std::string& path, const std::string& name, ObjectKind kind,
                  size_t payloadSize, ObjectFile::Initialiser init, const void* context,
                  int* err) {
  *err = 0;
  const std::string dir = objectFolderFor(name);
  // Only the service account creates in the service's folder, and it makes sure nobody else can.
  if (!isClientObjectName(name)) {
    if (Status s = checkServiceObjectFolder(dir); s != Status::ok) return s;
  }
  // Where the file system has no unnamed files, a private temporary name stands in; it is
  // removed once the object has its own name.
  std::string temporary;
  f->fd = sys::open(dir.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (f->fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    static std::atomic<uint32_t> counter{0};
    temporary = dir + "/" + objectNamespace() + ".tmp." + std::to_string(sys::getpid()) + "." +
                std::to_string(counter.fetch_add(1));
    f->fd = sys::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  }
  if (f->fd < 0) return sys::fail("object create", name, errno);
  struct RemoveTemporary {
    const std::string& path;
    ~RemoveTemporary() {
      if (!path.empty()) sys::unlink(path.c_str());
    }
  } removeTemporary{temporary};
  Status s = initialise(f, name, kind, payloadSize, init, context);
  if (s != Status::ok) {
    discard(f);
    return s;
  }
  // The holder lock is taken before the name appears, so nobody can think it dead.
  if (sys::lock(f->fd, F_RDLCK, false) != 0) {
    const int e = errno;
    discard(f);
    return sys::fail("object lock", name, e);
  }
  if (sys::linkDescriptor(f->fd, path.c_str()) != 0) {
    *err = errno;
    discard(f);
    if (*err == EEXIST) return Status::ok;
    return sys::fail("object link", name, *err);
  }
  return Status::ok;
}

}  // namespace

Status ObjectFile::acquire(const std::string& name, ObjectKind kind, size_t payloadSize,
                           OpenMode mode, Initialiser init, const void* context,
                           std::shared_ptr<ObjectFile>* out, bool* existed) {
  std::string osName;
  if (mapObjectName(name, &osName) != Status::ok)
    return sys::fail(Status::invalidArgument, "object name", name, "not a valid object name");
  const std::string path = objectFolderFor(name) + "/" + osName;

  ObjectTable& t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  if (auto it = t.byName.find(osName); it != t.byName.end()) {
    if (std::shared_ptr<ObjectFile> known = it->second.lock()) {
      ObjectHeader h;
      std::memcpy(&h, known->m_base, sizeof h);
      if (h.kind != static_cast<uint32_t>(kind))
        return sys::fail(Status::wrongKind, "object open", name, "an object of another kind");
      if (h.payloadSize < payloadSize)
        return sys::fail(Status::sizeMismatch, "object open", name, "smaller than the size asked for");
      if (mode == OpenMode::openOnly) {
        struct stat st;
        if (sys::fstat(known->m_fd, &st) != 0) return sys::fail("object fstat", name, errno);
        if (Status s = checkTrust(st, mode, name); s != Status::ok) return s;
      }
      if (existed) *existed = true;
      *out = std::move(known);
      return Status::ok;
    }
  }

  OpenedFile f;
  bool wasLive = false;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 3000) return sys::fail(Status::failed, "object open", name, "stays busy");
    if (attempt > 0) backoff(attempt);
    f.fd = sys::open(path.c_str(), O_RDWR | O_NOFOLLOW);
    if (f.fd < 0) {
      const int e = errno;
      if (e != ENOENT) return sys::fail("object open", name, e);
      if (mode == OpenMode::openOnly) return Status::notFound;
      int linkErr = 0;
      Status s = publishNew(&f, path, name, kind, payloadSize, init, context, &linkErr);
      if (s != Status::ok) return s;
      if (linkErr == EEXIST) continue;  // another process published first: open that one
      wasLive = false;
      break;
    }
    struct stat st;
    if (sys::fstat(f.fd, &st) != 0) {
      const int e = errno;
      discard(&f);
      return sys::fail("object fstat", name, e);
    }
    if (Status s = checkTrust(st, mode, name); s != Status::ok) {
      discard(&f);
      return s;
    }
    if (sys::lock(f.fd, F_WRLCK, false) == 0) {
      // Nobody holds it: its holders died without closing. Never trust what they left.
      struct stat now;
      if (sys::stat(path.c_str(), &now) != 0 || !sameFile(now, st)) {
        discard(&f);
        continue;
      }
      if (mode == OpenMode::openOnly) {
        sys::unlink(path.c_str());  // ours to clean when we may; a foreign one stays dead
        discard(&f);
        return Status::notFound;
      }
      Status s = initialise(&f, name, kind, payloadSize, init, context);
      // Converting the exclusive lock to a shared one is atomic for record locks.
      if (s == Status::ok && sys::lock(f.fd, F_RDLCK, false) != 0) s = sys::fail("object lock", name, errno);
      if (s != Status::ok) {
        discard(&f);
        return s;
      }
      wasLive = false;
      break;
    }
    if (errno != EAGAIN && errno != EACCES) {
      const int e = errno;
      discard(&f);
      return sys::fail("object lock", name, e);
    }
    // Held by others. A shared lock fails only while someone holds it exclusively: a last
    // closer unlinking it or a re-initialiser; try again from the name.
    if (sys::lock(f.fd, F_RDLCK, false) != 0) {
      discard(&f);
      continue;
    }
    struct stat now;
    if (sys::stat(path.c_str(), &now) != 0 || !sameFile(now, st)) {
      discard(&f);  // unlinked between our open and our lock
      continue;
    }
    if (Status s = mapExisting(&f, name, kind, payloadSize, st); s != Status::ok) {
      discard(&f);
      return s;
    }
    wasLive = true;
    break;
  }

  std::shared_ptr<ObjectFile> file(new ObjectFile);
  file->m_fd = f.fd;
  file->m_base = f.base;
  file->m_mapped = f.mapped;
  file->m_payload = static_cast<char*>(f.base) + f.header.payloadOffset;
  file->m_payloadSize = static_cast<size_t>(f.header.payloadSize);
  file->m_name = name;
  file->m_path = path;
  file->m_pid = sys::getpid();
  t.byName[osName] = file;
  if (t.byName.size() > 64 && t.byName.size() % 64 == 0) {
    for (auto it = t.byName.begin(); it != t.byName.end();)
      it = it->second.expired() ? t.byName.erase(it) : std::next(it);
  }
  if (existed) *existed = wasLive;
  *out = std::move(file);
  return Status::ok;
}

ObjectFile::~ObjectFile() {
  if (m_base) sys::munmap(m_base, m_mapped);
  if (m_fd < 0) return;
  // A forked child shares the parent's lock; only the process that opened it may end it.
  if (m_pid == getpid() && sys::lock(m_fd, F_WRLCK, false) == 0) {
    // The last holder anywhere: the object dies with this close, as its name does.
    struct stat mine, now;
    if (sys::fstat(m_fd, &mine) == 0 && sys::stat(m_path.c_str(), &now) == 0 && sameFile(mine, now))
      sys::unlink(m_path.c_str());
  }
  sys::close(m_fd);
}

}  // namespace zel::platform::detail
