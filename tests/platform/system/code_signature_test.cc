// SPDX-License-Identifier: LGPL-2.1-or-later
#include "platform/system/code_signature.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "elf_layout.h"
#include "platform/syscall_faults.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace zel::platform;

namespace {

// A copy of the signed fixture and its signature in the scratch folder, trusted by default.
class SignatureTest : public ::testing::Test {
 public:
  // The table tests also call this by hand before each case, so its steps must work on a folder
  // that an earlier case has spoiled. Copying with overwrite puts back a file that was altered,
  // truncated or removed, which keeps the cases independent of their order.
  void SetUp() override {
    dir = fs::path(zel::test::scratchDir()) / "sig";
    fs::create_directories(dir);
    exe = (dir / "program").string();
    fs::copy_file(ZEL_SYSTEM_FIXTURE, exe, fs::copy_options::overwrite_existing);
    fs::copy_file(std::string(ZEL_SYSTEM_FIXTURE) + ".sig", exe + ".sig",
                  fs::copy_options::overwrite_existing);
    key = (dir / "trusted.pem").string();
    // The mode is set right after the copy, because the verifier refuses a key file that others
    // can write. An explicit 0644 keeps the source's mode, or a 0666 left by an earlier case, from
    // deciding the result.
    fs::copy_file(ZEL_DEV_TRUSTED_KEY, key, fs::copy_options::overwrite_existing);
    ::chmod(key.c_str(), 0644);
    // The verifier takes the key's path from the environment, so pointing it at the scratch copy
    // lets a test replace, remove or damage the key without touching the source key.
    setenv("ZEL_TRUSTED_KEY", key.c_str(), 1);
  }
  void TearDown() override { unsetenv("ZEL_TRUSTED_KEY"); }

  // Inverts the lowest bit of one byte in place: the content surely changes, the size does not,
  // and a second call would restore it. Opening for both input and output keeps the rest of the
  // file, where output alone would truncate it.
  void flipByte(const std::string& path, std::streamoff at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(at);
    char c = 0;
    f.get(c);
    // Reading moved the position one past the byte, and a file stream needs a seek between a read
    // and a write.
    f.seekp(at);
    f.put(static_cast<char>(c ^ 0x01));
  }

  fs::path dir;
  std::string exe;
  std::string key;
};

// The signature is looked up beside the program as its path plus ".sig". Since the copy verifies
// as well, neither the folder nor the file name is part of what was signed.
TEST_F(SignatureTest, BuildSignedProgramVerifies) {
  EXPECT_EQ(verifyFileSignature(ZEL_SYSTEM_FIXTURE), kTrustSuccess);
  EXPECT_EQ(verifyFileSignature(exe), kTrustSuccess);
  EXPECT_STREQ(trustMessage(verifyFileSignature(exe)), "Signature verification succeeded");
}

// Each row spoils one thing in a fresh copy. Altered content or signature bytes give a bad digest,
// a missing or short signature gives no signature, a different key gives an untrusted root, an
// unusable key file gives no trusted root, and a program that cannot be read or laid out gives a
// file error.
TEST_F(SignatureTest, EveryWayOfNotBeingTrustedHasItsCode) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing and get the fixture
    // as an argument. A failed ASSERT inside one leaves only that lambda, so the loop still goes
    // on to verify.
    void (*spoil)(SignatureTest&);
    uint32_t expected;
  };
  // The fixed offsets are those of a 64-bit ELF header. 0x18 is the low byte of the entry address.
  // 0x26 is byte 6 of the table offset stored at 0x20, so flipping its low bit moves the table by
  // 2^48 bytes: 0x40 would become 0x1000000000040, far past the end.
  const Case cases[] = {
      {"one byte of the program's code altered",
       [](SignatureTest& t) {
         const zel::test::ElfLayout l = zel::test::readElfLayout(t.exe);
         // With an empty segment the computed position would lie outside the code, and the case
         // would test something else.
         ASSERT_GT(l.codeSize, 0u);
         // Takes the middle of the segment: offset 0x1000 and size 0x200 give byte 0x1100.
         t.flipByte(t.exe, static_cast<std::streamoff>(l.codeOffset + l.codeSize / 2));
       },
       kTrustBadDigest},
      {"entry point in the header altered", [](SignatureTest& t) { t.flipByte(t.exe, 0x18); },
       kTrustBadDigest},
      {"a program header altered",
       [](SignatureTest& t) {
         // In a 64-bit program header, byte 16 starts the virtual address. The segment's file
         // offset and size stay as they were, so the table can still be read and just the digest
         // differs.
         t.flipByte(t.exe, static_cast<std::streamoff>(zel::test::readElfLayout(t.exe).programHeaders + 16));
       },
       kTrustBadDigest},
      {"program header table pointing outside the file",
       [](SignatureTest& t) { t.flipByte(t.exe, 0x26); }, kTrustFileError},
      {"signature byte altered", [](SignatureTest& t) { t.flipByte(t.exe + ".sig", 80); },
       kTrustBadDigest},
      {"no signature file", [](SignatureTest& t) { fs::remove(t.exe + ".sig"); },
       kTrustNoSignature},
      {"truncated signature file", [](SignatureTest& t) { fs::resize_file(t.exe + ".sig", 50); },
       kTrustNoSignature},
      {"signed with another key",
       [](SignatureTest& t) {
         const std::string other = (t.dir / "other.pem").string();
         ASSERT_TRUE(generateSigningKey(other, (t.dir / "other.pub").string(), nullptr));
         // This signature does match the program, so the failure comes from the key alone and is
         // not reported as a bad digest.
         ASSERT_TRUE(signFile(other, t.exe, t.exe + ".sig", nullptr));
       },
       kTrustUntrustedRoot},
      {"another key is the trusted one",
       [](SignatureTest& t) {
         ASSERT_TRUE(generateSigningKey((t.dir / "o.pem").string(), t.key + ".o", nullptr));
         // The reverse of the case before: the signature stays and the key changes. The rename
         // replaces the old key file together with its mode, hence the chmod that follows.
         fs::rename(t.key + ".o", t.key);
         ::chmod(t.key.c_str(), 0644);
       },
       kTrustUntrustedRoot},
      {"trusted key file missing", [](SignatureTest& t) { fs::remove(t.key); },
       kTrustNoTrustedRoot},
      {"trusted key file writable by others",
       [](SignatureTest& t) { ::chmod(t.key.c_str(), 0666); }, kTrustNoTrustedRoot},
      {"trusted key file not a key",
       [](SignatureTest& t) { std::ofstream(t.key, std::ios::trunc) << "not a key\n"; },
       kTrustNoTrustedRoot},
      {"program missing", [](SignatureTest& t) { fs::remove(t.exe); }, kTrustFileError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // GoogleTest runs SetUp once per test, not once per row, so the loop has to renew the files
    // itself.
    SetUp();
    c.spoil(*this);
    const uint32_t r = verifyFileSignature(exe);
    EXPECT_EQ(r, c.expected) << std::hex << r;
    // Independent of the table: even a row with a wrong expected code may not let a spoiled copy
    // pass.
    EXPECT_NE(r, kTrustSuccess);
  }
}

// Packaging strips installed programs and may add a debug link; none of that touches what the
// loader maps, so the signature made at build time still holds.
TEST_F(SignatureTest, StrippedProgramKeepsItsSignature) {
  // The commands can be built once, before the loop, because SetUp recreates the program under the
  // same path each time.
  const struct {
    const char* what;
    std::string command;
  } cases[] = {
      {"strip --strip-unneeded", "strip --strip-unneeded '" + exe + "'"},
      {"objcopy --strip-debug", "objcopy --strip-debug '" + exe + "'"},
      {"strip everything", "strip --strip-all '" + exe + "'"},
      {"debug data split off behind a debug link",
       "objcopy --only-keep-debug '" + exe + "' '" + exe + ".debug' && objcopy --strip-debug "
       "--add-gnu-debuglink='" + exe + ".debug' '" + exe + "'"},
      {"bytes appended after the mapped part", "printf junk >>'" + exe + "'"},
  };
  if (std::system("command -v strip >/dev/null && command -v objcopy >/dev/null") != 0)
    GTEST_SKIP() << "strip and objcopy are not installed";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    const uintmax_t before = fs::file_size(exe);
    ASSERT_EQ(std::system(c.command.c_str()), 0) << c.command;
    // The size must change, or the command did nothing and the successful check below would prove
    // nothing.
    EXPECT_NE(fs::file_size(exe), before);
    EXPECT_EQ(verifyFileSignature(exe), kTrustSuccess);
  }
}

// A file that is not an ELF program is signed over all its bytes.
TEST_F(SignatureTest, OtherFilesAreSignedWhole) {
  const std::string file = (dir / "data.txt").string();
  const std::string priv = (dir / "signer.pem").string();
  // Writing the public half over the file that ZEL_TRUSTED_KEY already names makes this new pair
  // the accepted one. From here on the signature copied by SetUp no longer counts, and the program
  // has to be signed again below.
  ASSERT_TRUE(generateSigningKey(priv, key, nullptr));
  ::chmod(key.c_str(), 0644);
  std::ofstream(file, std::ios::trunc) << "not a program\n";
  ASSERT_TRUE(signFile(priv, file, file + ".sig", nullptr));
  EXPECT_EQ(verifyFileSignature(file), kTrustSuccess);
  // One appended byte is enough here, whereas bytes appended to a program after its mapped part
  // change nothing.
  std::ofstream(file, std::ios::app) << 'x';
  EXPECT_EQ(verifyFileSignature(file), kTrustBadDigest);
  // Nor does a whole-file signature of a program's bytes verify the program as an image.
  ASSERT_TRUE(signFile(priv, exe, exe + ".sig", nullptr));
  EXPECT_EQ(verifyFileSignature(exe), kTrustSuccess);
  // The copy has the same bytes, signature and signing key as the program that just verified, so
  // the flipped byte is the sole cause of the failure below.
  fs::copy_file(exe, file, fs::copy_options::overwrite_existing);
  fs::copy_file(exe + ".sig", file + ".sig", fs::copy_options::overwrite_existing);
  flipByte(file, 0);  // no longer ELF: checked whole, against a signature of the image
  EXPECT_EQ(verifyFileSignature(file), kTrustBadDigest);
}

// The derived key file must equal the generated one byte for byte, which is stricter than both
// merely verifying the same signatures. A public key given as input is refused with an error that
// mentions the private key.
TEST(SigningKey, PublicKeyOfAPrivateKeyVerifiesItsSignatures) {
  const std::string dir = zel::test::scratchDir();
  ASSERT_TRUE(generateSigningKey(dir + "/p.pem", dir + "/p.pub", nullptr));
  ASSERT_TRUE(writePublicKey(dir + "/p.pem", dir + "/derived.pub", nullptr));
  std::ifstream a(dir + "/p.pub"), b(dir + "/derived.pub");
  const std::string made((std::istreambuf_iterator<char>(a)), {});
  const std::string derived((std::istreambuf_iterator<char>(b)), {});
  EXPECT_EQ(made, derived);
  std::string error;
  EXPECT_FALSE(writePublicKey(dir + "/p.pub", dir + "/x.pub", &error));
  EXPECT_NE(error.find("private key"), std::string::npos) << error;
}

// A path that exists but is no regular file counts as a file error, although no signature lies
// beside it either.
TEST_F(SignatureTest, DirectoryIsNotAProgram) {
  EXPECT_EQ(verifyFileSignature(dir.string()), kTrustFileError);
}

TEST(TrustMessage, KnownAndUnknownCodes) {
  EXPECT_STREQ(trustMessage(0x800B010A),
               "A certificate chain could not be built to a trusted root authority.");
  EXPECT_STREQ(trustMessage(0x800B010B), "Generic trust failure");
  // These two codes share the fallback text, so a caller that must tell them apart has to compare
  // the codes.
  EXPECT_STREQ(trustMessage(kTrustNoSignature), "Unspecified trust failure");
  EXPECT_STREQ(trustMessage(kTrustBadDigest), "Unspecified trust failure");
}

// The path follows the environment at each call, so a changed setting counts without a reset.
TEST(TrustedKeyPath, SettingAndDefault) {
  unsetenv("ZEL_TRUSTED_KEY");
  EXPECT_EQ(trustedKeyPath(), std::string(ZEL_CONFIG_FOLDER) + "/trusted_key.pem");
  setenv("ZEL_TRUSTED_KEY", "/tmp/k.pem", 1);
  EXPECT_EQ(trustedKeyPath(), "/tmp/k.pem");
  unsetenv("ZEL_TRUSTED_KEY");
}

TEST(SigningKey, PrivateKeyIsOwnerOnly) {
  const std::string dir = zel::test::scratchDir();
  ASSERT_TRUE(generateSigningKey(dir + "/k.pem", dir + "/k.pub", nullptr));
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/k.pem").c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds next to the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SigningKey, SignatureIsWrittenWholeOrNotAtAll) {
  const std::string dir = zel::test::scratchDir();
  ASSERT_TRUE(generateSigningKey(dir + "/k.pem", dir + "/k.pub", nullptr));
  const std::string program = dir + "/program";
  fs::copy_file(ZEL_SYSTEM_FIXTURE, program, fs::copy_options::overwrite_existing);
  const struct {
    const char* name;
    Syscall call;
    int nth;  // the program is opened first, the signature's temporary file second
  } faults[] = {{"open", Syscall::open, 2}, {"write", Syscall::write, 1},
                {"rename", Syscall::rename, 1}};
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    // A separate target for each fault keeps one round's files from affecting another round's
    // checks.
    const std::string signature = dir + "/program." + f.name + ".sig";
    injectSyscallFault(f.call, f.nth, EIO);
    std::string error;
    EXPECT_FALSE(signFile(dir + "/k.pem", program, signature, &error));
    // Cleared before the checks, so that a fault still armed cannot reach their system calls or
    // the next round.
    clearSyscallFaults();
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(signature));
    // After a failed write or rename the temporary file already existed, so signFile has to remove
    // it itself.
    EXPECT_FALSE(fs::exists(signature + ".tmp"));
  }
  // The same key and program now succeed, which ties the failures above to the injected faults.
  ASSERT_TRUE(signFile(dir + "/k.pem", program, program + ".sig", nullptr));
  setenv("ZEL_TRUSTED_KEY", (dir + "/k.pub").c_str(), 1);
  EXPECT_EQ(verifyFileSignature(program), kTrustSuccess);
  unsetenv("ZEL_TRUSTED_KEY");
}

}  // namespace
