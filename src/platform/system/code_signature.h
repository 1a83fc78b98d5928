// SPDX-License-Identifier: LGPL-2.1-or-later
// Code signatures of executables: a detached Ed25519 signature beside the file ("<file>.sig"),
// checked against one trusted public key whose location is a machine setting.
//
// Results are the trust provider's codes, so callers keep one vocabulary for "not trusted":
// 0 means the file verifies; anything else means it must not be trusted. Nothing here throws;
// every function is safe to call from any thread. An ELF program is signed over what the loader
// maps of it (header, program headers, loadable segments), so stripping it keeps the signature;
// any other file over all its bytes. Verification streams the file.
#pragma once

#include <cstdint>
#include <string>

namespace zel::platform {

enum : uint32_t {
  kTrustSuccess = 0,
  kTrustNoSignature = 0x800B0100,      // no "<file>.sig", or one that is not a signature
  kTrustBadDigest = 0x80096010,        // the contents changed after signing
  kTrustUntrustedRoot = 0x800B0109,    // signed, but by a key that is not the trusted one
  kTrustFileError = 0x80092003,        // the file or its signature could not be read
  kTrustNoTrustedRoot = 0x800B010A,    // trusted key missing, malformed or not safely owned
  kTrustGenericFailure = 0x800B010B,   // the running program is not the registered one
  kTrustTestRoot = 0x800B010D,
  kTrustRevocationOffline = 0x800B010E,
  kTrustExplicitDistrust = 0x800B0111,
  kTrustUntrustedCa = 0x800B0112,
};

// The fixed text for a trust result ("Unspecified trust failure" for codes without one).
const char* trustMessage(uint32_t result) noexcept;

// Where the trusted public key (PEM) lives: $ZEL_TRUSTED_KEY, else trusted_key.pem in the
// configuration folder of the install (<sysconfdir>/zelQUARNE).
std::string trustedKeyPath();

// The detached signature file of an executable.
std::string signaturePathFor(const std::string& executable);

// Verifies `file` against `signatureFile` (default: signaturePathFor(file)) and the trusted key.
// The key file must be a regular file owned by root or by this process's user and writable by
// nobody else, otherwise kTrustNoTrustedRoot.
uint32_t verifyFileSignature(const std::string& file, const std::string& signatureFile = {});

// Build side. Creates an Ed25519 key pair: private key PEM (mode 0600) and public key PEM.
bool generateSigningKey(const std::string& privatePem, const std::string& publicPem,
                        std::string* error);
// Writes the public half of an Ed25519 private key as a public key PEM (the key to trust).
bool writePublicKey(const std::string& privatePem, const std::string& publicPem,
                    std::string* error);
// Signs `file` with the private key and writes the detached signature to `signatureFile`.
bool signFile(const std::string& privatePem, const std::string& file,
              const std::string& signatureFile, std::string* error);

}  // namespace zel::platform
