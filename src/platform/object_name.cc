// SPDX-License-Identifier: LGPL-2.1-or-later
// Object-name mapping shared by the library and the service (see object_name.h).
#include "platform/object_name.h"

#include <climits>
#include <cstdlib>

#include "platform/process.h"

namespace zel::platform {

namespace {

constexpr char kEscape = '%';

void appendEscaped(std::string* out, const std::string& text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/') {
      *out += "%2F";
    } else if (c == kEscape) {
      *out += "%25";
    } else {
      *out += c;
    }
  }
}

}  // namespace

bool isGlobalName(const std::string& name) noexcept {
  return name.compare(0, sizeof kGlobalPrefix - 1, kGlobalPrefix) == 0;
}

std::string objectNamespace() {
  const char* env = std::getenv("ZEL_OBJECT_NAMESPACE");
  std::string ns = (env && *env) ? env : "zelQUARNE";
  // The namespace is a file-name prefix: keep it to one path component.
  for (char& c : ns)
    if (c == '/') c = '_';
  return ns;
}

Status mapObjectName(const std::string& name, std::string* osName) {
  if (name.empty() || name.find('\0') != std::string::npos) return Status::invalidArgument;
  std::string out = objectNamespace();
  size_t from = 0;
  if (isGlobalName(name)) {
    from = sizeof kGlobalPrefix - 1;
    if (from == name.size()) return Status::invalidArgument;
    out += ".g.";
  } else {
    // Session-local names of different users must never meet.
    out += ".u" + std::to_string(static_cast<unsigned long>(effectiveUserId())) + ".";
  }
  appendEscaped(&out, name, from);
  if (out.size() > NAME_MAX) return Status::invalidArgument;
  *osName = std::move(out);
  return Status::ok;
}

}  // namespace zel::platform
