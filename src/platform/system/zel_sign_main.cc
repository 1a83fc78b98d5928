// SPDX-License-Identifier: LGPL-2.1-or-later
// Signing helper: makes the development signing key, signs executables after linking, and
// serves packagers who sign with their own key.
//   zel_sign genkey <private.pem> <public.pem>   (keeps an existing pair)
//   zel_sign pubkey <private.pem> <public.pem>   (the public key to trust for a private key)
//   zel_sign sign <private.pem> <file> [<file.sig>]
//   zel_sign verify <file>                        (against the trusted key setting)
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "platform/sys_linux.h"
#include "platform/system/code_signature.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: zel_sign genkey <private.pem> <public.pem>\n"
               "       zel_sign pubkey <private.pem> <public.pem>\n"
               "       zel_sign sign <private.pem> <file> [<file.sig>]\n"
               "       zel_sign verify <file>\n");
  return 2;
}

bool exists(const char* path) {
  struct stat st{};
  return zel::platform::sys::stat(path, &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string cmd = argv[1];
  std::string error;
  if (cmd == "genkey" && argc == 4) {
    if (exists(argv[2]) && exists(argv[3])) return 0;
    if (!zel::platform::generateSigningKey(argv[2], argv[3], &error)) {
      std::fprintf(stderr, "zel_sign: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "pubkey" && argc == 4) {
    if (!zel::platform::writePublicKey(argv[2], argv[3], &error)) {
      std::fprintf(stderr, "zel_sign: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "sign" && (argc == 4 || argc == 5)) {
    const std::string sig = argc == 5 ? argv[4] : zel::platform::signaturePathFor(argv[3]);
    if (!zel::platform::signFile(argv[2], argv[3], sig, &error)) {
      std::fprintf(stderr, "zel_sign: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "verify" && argc == 3) {
    const uint32_t r = zel::platform::verifyFileSignature(argv[2]);
    std::printf("0x%08x %s\n", r, zel::platform::trustMessage(r));
    return r == 0 ? 0 : 1;
  }
  return usage();
}
