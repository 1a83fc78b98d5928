// SPDX-License-Identifier: LGPL-2.1-or-later
// File chooser: the open-file dialog, for programs that may run with or without a desktop.
//
// chooseFile asks, in this order, and the first that answers decides:
//  1. the application's chooser callback (setFileChooserCallback);
//  2. the environment variable ZEL_SOFTWARE_SENSOR_FILE;
//  3. the user setting, then the machine setting, SOFTWARE\Kelvarin\SoftwareSensor "FileName";
//  4. on a desktop (DISPLAY or WAYLAND_DISPLAY set), a graphical chooser program (zenity or
//     kdialog) found on PATH, unless ZEL_FILE_CHOOSER is "none";
//  5. otherwise the dialog counts as cancelled.
// A configured name is taken as given (the caller opens it and reports a missing file); an
// empty one counts as not configured. Names are cut to the 260-character path limit of the
// dialog; a longer one counts as cancelled rather than opening a different file.
// Thread-safe; the graphical program blocks the calling thread until the user answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel::platform {

struct FileChooserFilter {
  std::string description;  // "Kelvarin Raw Data Files"
  std::string pattern;      // "*.zel"
};

struct FileChooserRequest {
  std::string title;
  std::vector<FileChooserFilter> filters;
  std::string defaultExtension;  // "ZEL"
};

enum class FileChooserSource { none, callback, environment, userSetting, machineSetting, program };

inline constexpr uint32_t kFileChooserMaxPath = 260;
inline constexpr const char kFileChooserEnvironment[] = "ZEL_SOFTWARE_SENSOR_FILE";
inline constexpr const char kFileChooserSettingKey[] = "SOFTWARE\\Kelvarin\\SoftwareSensor";
inline constexpr const char kFileChooserSettingValue[] = "FileName";

// The application's chooser: true with the chosen path in *path, false when the user
// cancelled. A null callback removes it.
using FileChooserCallback = bool (*)(const FileChooserRequest& request, std::string* path,
                                     void* context);
void setFileChooserCallback(FileChooserCallback callback, void* context) noexcept;

// True with the chosen path; false when cancelled. *source (if given) says who answered.
bool chooseFile(const FileChooserRequest& request, std::string* path,
                FileChooserSource* source = nullptr) noexcept;

}  // namespace zel::platform
