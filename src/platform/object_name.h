// SPDX-License-Identifier: LGPL-2.1-or-later
// The one mapping from object names to OS object names, shared by the library and the service.
//
// "Global\<rest>" lives in the machine namespace, every other name in the namespace of the
// current user. Only '/' and the escape character '%' are escaped ("%2F", "%25"); blanks,
// commas, colons and backslashes stay as they are. The machine namespace prefix is
// "zelQUARNE" unless ZEL_OBJECT_NAMESPACE moves it (tests use one per process).
#pragma once

#include <string>

#include "platform/status.h"

namespace zel::platform {

inline constexpr char kGlobalPrefix[] = "Global\\";

// Maps `name` to the flat OS object name (no directory, no leading '/').
// Fails with invalidArgument for an empty name, "Global\" alone, a NUL byte, or a result
// longer than NAME_MAX (255). Pure apart from reading the environment and the user id.
Status mapObjectName(const std::string& name, std::string* osName);

// True for names that go to the machine namespace.
bool isGlobalName(const std::string& name) noexcept;

// The machine namespace prefix currently in force.
std::string objectNamespace();

}  // namespace zel::platform
