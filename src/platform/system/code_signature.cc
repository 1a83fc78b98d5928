// SPDX-License-Identifier: LGPL-2.1-or-later
#include "platform/system/code_signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/install_dirs.h"
#include "platform/sys_linux.h"
#include "platform/system/code_signature_fd.h"

namespace zel::platform {

namespace {

// Signature file: magic, the signer's raw public key (so a foreign key is told apart from an
// altered file), then the Ed25519 signature over magic + SHA-512 of what is signed of the file
// (see digestFile).
constexpr char kMagic[8] = {'Z', 'E', 'L', 'S', 'I', 'G', '0', '1'};
constexpr size_t kKeySize = 32;
constexpr size_t kSigSize = 64;
// 8 + 32 + 64 = 104 bytes: the magic at offset 0, the public key at 8, the signature at 40.
// signFile and detail::verifyOpenFile both rely on these offsets.
constexpr size_t kFileSize = sizeof(kMagic) + kKeySize + kSigSize;
constexpr size_t kDigestSize = 64;

// Deleters that let unique_ptr free the OpenSSL objects on every return path; unique_ptr doesn't
// call them for null.
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); } };
struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Owns one descriptor and closes it on scope exit. A negative value means that the open failed, so
// users must test get() first. Copying is deleted because two owners would close the same number
// twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() { if (m_fd >= 0) sys::close(m_fd); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
 private:
  int m_fd;
};

// Reads from the current position to the end of the file. Exactly limit bytes are accepted and one
// more fails, so an oversized file can't fill memory. After false, out may hold a part of the
// data.
bool readAll(int fd, std::vector<unsigned char>& out, size_t limit) {
  out.clear();
  unsigned char buf[4096];
  for (;;) {
    ssize_t n = sys::read(fd, buf, sizeof buf);
    // sys::read retries a real interruption itself, but hands an injected EINTR back, which is
    // repeated here.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > limit) return false;
    out.insert(out.end(), buf, buf + n);
  }
}

// What is signed. An ELF executable is signed over what the loader maps: its header without
// the section-table fields, its program headers and the file bytes of every loadable segment.
// Stripping symbols or debug data (or adding a debug link) leaves all of that alone, so a
// packaged, stripped program keeps its signature, while any change to code or data the process
// would run breaks it. Any other file is signed over all its bytes. The two forms digest under
// different tags, so a signature of one form never verifies the other.
constexpr char kWholeFileTag[] = "whole file";
// Hashed with its terminating zero, as sizeof counts it: 10 bytes here and 11 for the whole-file
// tag. Changing either text invalidates existing signatures of that form.
constexpr char kImageTag[] = "ELF image";
constexpr size_t kMaxSegments = 256;

// Fills the whole buffer or fails: an end of file before size bytes is an error here, unlike in
// digestWholeFile. The file position isn't moved.
bool preadAll(int fd, unsigned char* out, size_t size, off_t at) {
  while (size > 0) {
    const ssize_t n = sys::pread(fd, out, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

// The ELF header as signed: the section-table fields, which stripping rewrites, are zeroed.
Elf64_Ehdr signedHeader(Elf64_Ehdr h) {
  h.e_shoff = 0;
  h.e_shentsize = 0;
  h.e_shnum = 0;
  h.e_shstrndx = 0;
  return h;
}

// 1: digested as an ELF image; 0: not a 64-bit ELF file; -1: read error or malformed ELF.
int digestImage(int fd, EVP_MD_CTX* ctx) {
  Elf64_Ehdr header{};
  struct stat st{};
  if (sys::fstat(fd, &st) != 0) return -1;
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  // A file too short for an ELF header is not an error: returning 0 sends it to the whole-file
  // form. Nothing has gone into ctx on any path that returns 0, so digestWholeFile starts from a
  // fresh digest.
  if (fileSize < sizeof header || !preadAll(fd, reinterpret_cast<unsigned char*>(&header), sizeof header, 0))
    return 0;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return 0;
  // From here on the file claims to be a 64-bit ELF, so a defect gives -1 and not the whole-file
  // form. e_phoff is compared with the file size before the subtraction, which would otherwise
  // wrap. With 13 program headers of 56 bytes, at least 728 bytes must follow e_phoff.
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 ||
      header.e_phnum > kMaxSegments || header.e_phoff > fileSize ||
      fileSize - header.e_phoff < uint64_t{header.e_phnum} * sizeof(Elf64_Phdr))
    return -1;
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!preadAll(fd, reinterpret_cast<unsigned char*>(segments.data()),
                segments.size() * sizeof(Elf64_Phdr), static_cast<off_t>(header.e_phoff)))
    return -1;
  const Elf64_Ehdr masked = signedHeader(header);
  // The complete program-header table is hashed, including entries that aren't loadable, so
  // offsets, addresses and permissions are covered as well as the bytes.
  if (EVP_DigestUpdate(ctx, kImageTag, sizeof kImageTag) != 1 ||
      EVP_DigestUpdate(ctx, &masked, sizeof masked) != 1 ||
      EVP_DigestUpdate(ctx, segments.data(), segments.size() * sizeof(Elf64_Phdr)) != 1)
    return -1;
  std::vector<unsigned char> buf(1 << 16);
  for (const Elf64_Phdr& seg : segments) {
    // Other segment types add only their table entry; bytes they share with a loadable segment are
    // hashed through that one.
    if (seg.p_type != PT_LOAD) continue;
    // Again compared before subtracting, so huge offsets can't wrap. Memory beyond p_filesz has no
    // bytes in the file; only its size is covered, through the table.
    if (seg.p_offset > fileSize || fileSize - seg.p_offset < seg.p_filesz) return -1;
    for (uint64_t done = 0; done < seg.p_filesz;) {
      // Steps of at most 65536 bytes: a segment of 150000 is read as 65536, 65536 and 18928.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), seg.p_filesz - done));
      const uint64_t at = seg.p_offset + done;
      if (!preadAll(fd, buf.data(), n, static_cast<off_t>(at))) return -1;
      // The mapped copy of the header is signed as the header is: without its section fields.
      for (uint64_t i = at; i < at + n && i < sizeof masked; ++i)
        buf[i - at] = reinterpret_cast<const unsigned char*>(&masked)[i];
      if (EVP_DigestUpdate(ctx, buf.data(), n) != 1) return -1;
      done += n;
    }
  }
  return 1;
}

// Reads by offset until pread returns 0, so it needs no file size and short reads do no harm.
bool digestWholeFile(int fd, EVP_MD_CTX* ctx) {
  if (EVP_DigestUpdate(ctx, kWholeFileTag, sizeof kWholeFileTag) != 1) return false;
  std::vector<unsigned char> buf(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t n = sys::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n)) != 1) return false;
    at += n;
  }
}

// Magic + SHA-512 of what is signed of the file open at fd (read by offset, so the file
// position does not matter).
bool digestFile(int fd, unsigned char (&message)[sizeof(kMagic) + kDigestSize]) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) return false;
  const int image = digestImage(fd, ctx.get());
  if (image < 0) return false;
  // Only a result of 0 may fall back to the whole file; a negative one has already ended the call,
  // since ctx may by then hold part of an image.
  if (image == 0 && !digestWholeFile(fd, ctx.get())) return false;
  std::memcpy(message, kMagic, sizeof kMagic);
  unsigned int len = 0;
  // The magic and the digest make a message of 8 + 64 = 72 bytes, and that is what gets signed,
  // not the file itself.
  return EVP_DigestFinal_ex(ctx.get(), message + sizeof kMagic, &len) == 1 && len == kDigestSize;
}

// Gives null for a missing file, a file that doesn't parse and a key of another type alike, so
// callers can report only one reason. The key is a raw pointer until the last line, so the type
// check has to free it by hand.
Pkey readPem(const std::string& path, bool isPrivate) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  EVP_PKEY* key = isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                            : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  if (key && EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return Pkey(key);
}

// The trusted key, only from a file nobody but root or this user can have put there.
Pkey loadTrustedKey() {
  const std::string path = trustedKeyPath();
  Fd fd(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  // The checks use the open descriptor and not the path, so they apply to the very file that is
  // read below even if the path is replaced meanwhile.
  if (fd.get() < 0 || sys::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  // The owner must be root or the effective user, and neither group nor others may have write
  // permission: mode 0644 passes, 0664 doesn't.
  if ((st.st_uid != 0 && st.st_uid != sys::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return nullptr;
  std::vector<unsigned char> pem;
  if (!readAll(fd.get(), pem, 16384)) return nullptr;
  // The BIO reads straight from pem's memory without copying it, so pem has to be declared first
  // and outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (key && EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

// len goes in as the buffer size and comes back as the key length; anything but 32 bytes is
// refused.
bool rawPublicKey(EVP_PKEY* key, unsigned char (&raw)[kKeySize]) {
  size_t len = kKeySize;
  return EVP_PKEY_get_raw_public_key(key, raw, &len) == 1 && len == kKeySize;
}

void setError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace

// Returns string literals, so the caller frees nothing and may keep the pointer. A code without
// its own case gets the default text.
const char* trustMessage(uint32_t result) noexcept {
  switch (result) {
    case kTrustSuccess: return "Signature verification succeeded";
    case kTrustUntrustedRoot:
      return "A certificate chain processed, but terminated in a root certificate which is not "
             "trusted by the trust provider.";
    case kTrustFileError: return "An error occurred while reading or writing to a file.";
    case kTrustNoTrustedRoot:
      return "A certificate chain could not be built to a trusted root authority.";
    case kTrustGenericFailure: return "Generic trust failure";
    case kTrustTestRoot:
      return "The certification path terminates with the test root which is not trusted with the "
             "current policy settings.";
    case kTrustRevocationOffline:
      return "The revocation process could not continue - the certificate(s) could not be "
             "checked.";
    case kTrustExplicitDistrust:
      return "The certificate was explicitly marked as untrusted by the user.";
    case kTrustUntrustedCa:
      return "A certification chain processed correctly, but one of the CA certificates is not "
             "trusted by the policy provider.";
    default: return "Unspecified trust failure";
  }
}

// The environment variable wins over the configured folder, and an empty value counts as unset. It
// is looked up again on each call.
std::string trustedKeyPath() {
  const char* env = std::getenv("ZEL_TRUSTED_KEY");
  return env && *env ? std::string(env) : std::string(kConfigFolder) + "/trusted_key.pem";
}

std::string signaturePathFor(const std::string& executable) { return executable + ".sig"; }

// Checks run from cheap to costly: the signature file's form, the trusted key, the signer's key,
// then the digest of the file. The first failure decides the code, so a damaged signature file is
// reported even when no trusted key exists. The caller keeps ownership of fd.
uint32_t detail::verifyOpenFile(int fd, const std::string& signatureFile) {
  try {
    std::vector<unsigned char> sig;
    {
      Fd sfd(sys::open(signatureFile.c_str(), O_RDONLY | O_CLOEXEC));
      // errno still belongs to the failed open, as the Fd constructor makes no call that could
      // change it.
      if (sfd.get() < 0) return errno == ENOENT ? kTrustNoSignature : kTrustFileError;
      // The limit is one byte above the valid size, so a file of 105 bytes is read and then fails
      // the size test below, while a longer one already fails here.
      if (!readAll(sfd.get(), sig, kFileSize + 1)) return kTrustNoSignature;
    }
    if (sig.size() != kFileSize || std::memcmp(sig.data(), kMagic, sizeof kMagic) != 0)
      return kTrustNoSignature;

    Pkey trusted = loadTrustedKey();
    unsigned char trustedRaw[kKeySize];
    if (!trusted || !rawPublicKey(trusted.get(), trustedRaw)) return kTrustNoTrustedRoot;
    // The key inside the signature file only tells a foreign signer from an altered file.
    // Verification below uses the trusted key, so a copied key field alone gains nothing.
    if (std::memcmp(sig.data() + sizeof kMagic, trustedRaw, kKeySize) != 0)
      return kTrustUntrustedRoot;

    unsigned char message[sizeof(kMagic) + kDigestSize];
    if (!digestFile(fd, message)) return kTrustFileError;
    MdCtx ctx(EVP_MD_CTX_new());
    // Ed25519 hashes internally, so OpenSSL requires a null digest type and the one-shot
    // EVP_DigestVerify instead of update calls.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, trusted.get()) != 1)
      return kTrustGenericFailure;
    const int ok = EVP_DigestVerify(ctx.get(), sig.data() + sizeof kMagic + kKeySize, kSigSize,
                                    message, sizeof message);
    // A mismatch gives 0 and an internal error a negative value; only 1 counts as success.
    return ok == 1 ? kTrustSuccess : kTrustBadDigest;
  } catch (...) {
    // Allocation failures and other exceptions become a result code, so callers get a failed
    // verification and no exception from this body.
    return kTrustGenericFailure;
  }
}

// The file is opened once and its descriptor handed on, so the type check and the digest see the
// same file. With an empty signatureFile, "app" is checked against "app.sig".
uint32_t verifyFileSignature(const std::string& file, const std::string& signatureFile) {
  Fd fd(sys::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return kTrustFileError;
  struct stat st{};
  if (sys::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kTrustFileError;
  return detail::verifyOpenFile(fd.get(),
                                signatureFile.empty() ? signaturePathFor(file) : signatureFile);
}

bool generateSigningKey(const std::string& privatePem, const std::string& publicPem,
                        std::string* error) {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    setError(error, "key generation failed");
    return false;
  }
  Pkey key(raw);
  // The private key never exists with wider access than its owner's, even for a moment.
  Fd pfd(sys::open(privatePem.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  // The mode given to open applies only when the file is created; an existing file keeps its old
  // one. fchmod narrows that case too, and must run before any key byte is written. O_NOFOLLOW
  // makes the open fail if the path ends in a symbolic link.
  if (pfd.get() < 0 || sys::fchmod(pfd.get(), 0600) != 0) {
    setError(error, "cannot create " + privatePem + ": " + std::strerror(errno));
    return false;
  }
  // fclose will close the descriptor its stream owns, and Fd closes pfd, so the stream gets a
  // duplicate to keep one owner for each number.
  const int dupFd = sys::dup(pfd.get());
  FILE* pf = dupFd >= 0 ? sys::fdopen(dupFd, "w") : nullptr;
  // A failed fdopen leaves the duplicate with this function.
  if (!pf && dupFd >= 0) sys::close(dupFd);
  // The null cipher writes the key unencrypted, so the file mode set above is its protection.
  bool privOk = pf && PEM_write_PrivateKey(pf, key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) == 1;
  // stdio may hold the data until fclose, so a full disk can first show up here, after the write
  // itself reported success.
  if (pf && std::fclose(pf) != 0) privOk = false;
  std::unique_ptr<BIO, BioFree> pub(BIO_new_file(publicPem.c_str(), "w"));
  const bool pubOk = pub && PEM_write_bio_PUBKEY(pub.get(), key.get()) == 1;
  if (!privOk || !pubOk) {
    setError(error, "cannot write the key files");
    return false;
  }
  return true;
}

// The public half is derived from the private key, so a lost public file can be made again without
// a new key pair.
bool writePublicKey(const std::string& privatePem, const std::string& publicPem,
                    std::string* error) {
  Pkey key = readPem(privatePem, true);
  if (!key) {
    setError(error, "cannot read an Ed25519 private key from " + privatePem);
    return false;
  }
  std::unique_ptr<BIO, BioFree> pub(BIO_new_file(publicPem.c_str(), "w"));
  if (!pub || PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
    setError(error, "cannot write " + publicPem);
    return false;
  }
  return true;
}

bool signFile(const std::string& privatePem, const std::string& file,
              const std::string& signatureFile, std::string* error) {
  Pkey key = readPem(privatePem, true);
  // The public key is taken from the private key itself, so the key stored in the signature file
  // matches the signer.
  unsigned char pubRaw[kKeySize];
  if (!key || !rawPublicKey(key.get(), pubRaw)) {
    setError(error, "cannot read an Ed25519 private key from " + privatePem);
    return false;
  }
  Fd fd(sys::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  unsigned char message[sizeof(kMagic) + kDigestSize];
  if (fd.get() < 0 || !digestFile(fd.get(), message)) {
    setError(error, "cannot read " + file);
    return false;
  }
  unsigned char out[kFileSize];
  // Fills the layout that kFileSize describes: magic at 0, public key at 8, and the signature at
  // 40 from EVP_DigestSign below.
  std::memcpy(out, kMagic, sizeof kMagic);
  std::memcpy(out + sizeof kMagic, pubRaw, kKeySize);
  // Goes in as the room available and comes back as the length written, which must be exactly 64
  // for the fixed-size file.
  size_t sigLen = kSigSize;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), out + sizeof kMagic + kKeySize, &sigLen, message,
                     sizeof message) != 1 ||
      sigLen != kSigSize) {
    setError(error, "signing failed");
    return false;
  }
  // Written beside and renamed, so a reader never sees half a signature.
  const std::string tmp = signatureFile + ".tmp";
  // 0666 is narrowed by the umask. A signature holds nothing secret, and other users need to read
  // it to verify the file.
  const int f = sys::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  const bool ok = f >= 0 && sys::writeAll(f, out, sizeof out) == static_cast<ssize_t>(sizeof out);
  // The close result is checked before the rename, because some file systems report a write error
  // only then.
  if (f >= 0 && sys::close(f) != 0) {
    setError(error, "cannot write " + tmp);
    return false;
  }
  // The temporary name differs only by its suffix, so both lie in the same directory and rename
  // replaces an old signature in one step. If the write or the rename fails, the temporary file is
  // removed and the old signature stays as it was.
  if (!ok || sys::rename(tmp.c_str(), signatureFile.c_str()) != 0) {
    setError(error, "cannot write " + signatureFile);
    sys::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace zel::platform
