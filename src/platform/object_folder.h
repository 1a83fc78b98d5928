// SPDX-License-Identifier: LGPL-2.1-or-later
// Which folder a named object lives in.
//
// The objects the service serves (its command block and events, its counters, mailboxes, its
// published state, the notification events) live in the service's folder, where only the
// service account can create anything; clients in the service's group may open them. Nobody
// else can plant one of their names there and keep the service from starting. The few
// machine-wide objects that every client makes for itself (the trace tick values, the GPIO and
// event-notifier locks) and the objects of a user's own namespace live in the clients' folder,
// where anyone may create.
//
// Settings (environment): ZEL_SERVICE_OBJECT_DIR, the service's folder, default
// ZEL_OBJECT_DIR when that is set, else /run/zelFPService (made by the service's unit);
// ZEL_OBJECT_DIR, the clients' folder, default /dev/shm. Read on every call. Thread-safe.
#pragma once

#include <string>

#include "platform/status.h"

namespace zel::platform {

// The service whose objects live in the service's folder; the account its registration names
// owns them.
inline constexpr char kObjectFolderService[] = "zelFPService";

std::string serviceObjectFolder();
std::string clientObjectFolder();

// True for the names that clients create for themselves (see above).
bool isClientObjectName(const std::string& name) noexcept;

// The folder of the object `name`.
std::string objectFolderFor(const std::string& name);

// Before this process creates an object in the service's folder: the folder must be a real
// folder (not a link) of this account that nobody else can create in; a missing one is made
// (0750). untrusted otherwise, with one error line per folder.
Status checkServiceObjectFolder(const std::string& folder);

}  // namespace zel::platform
