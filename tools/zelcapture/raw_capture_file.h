// --raw: the raw capture file of the swipe. The library writes a capture's raw file into its
// data folder when the user's "save" setting is on; the saver turns the setting on for this
// run, then moves the new raw file to the name asked for and removes the other files that the
// setting made for this capture. A setting that was already on is left on, with its files.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace zelcapture {

class RawCaptureSaver {
 public:
  explicit RawCaptureSaver(bool enabled);
  ~RawCaptureSaver();
  RawCaptureSaver(const RawCaptureSaver&) = delete;
  RawCaptureSaver& operator=(const RawCaptureSaver&) = delete;

  // Moves the raw file of the capture just made to path; false with *error when there is none.
  bool collect(const std::string& path, std::string* error);

 private:
  bool m_enabled;
  bool m_wasOn = false;
  std::filesystem::path m_folder;
  std::filesystem::file_time_type m_start;
};

}  // namespace zelcapture
