// SPDX-License-Identifier: LGPL-2.1-or-later
// Load and unload hooks of the shared library (the process attach and detach).
//
// Loading makes the static objects of the library; unloading from a running process
// (dlclose) runs the library's uninitialisation and frees them. During exit() the hook does
// nothing: other threads may still be running, and waiting for them could hang the exit.
#include "utility/library_lifetime.h"

namespace {

__attribute__((constructor)) void zelLibraryLoad() { zel::libraryAttach(); }

__attribute__((destructor)) void zelLibraryUnload() { zel::libraryDetach(zel::processIsExiting()); }

}  // namespace
