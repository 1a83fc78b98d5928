#include "raw_capture_file.h"

#include <system_error>
#include <vector>

#include "utility/data_folder.h"
#include "utility/library_settings.h"

namespace zelcapture {

namespace fs = std::filesystem;

RawCaptureSaver::RawCaptureSaver(bool enabled) : m_enabled(enabled) {
  if (!m_enabled) return;
  auto save = zel::settings::make(zel::settings::kSave);
  m_wasOn = save->getValue() != 0;
  if (!m_wasOn) save->setValue(static_cast<uint32_t>(1));
  m_folder = fs::path(zel::dataFolderPath("x")).parent_path();
  m_start = fs::file_time_type::clock::now();
}

RawCaptureSaver::~RawCaptureSaver() {
  if (m_enabled && !m_wasOn) zel::settings::make(zel::settings::kSave)->setValue(static_cast<uint32_t>(0));
}

bool RawCaptureSaver::collect(const std::string& path, std::string* error) {
  std::error_code ec;
  fs::path newest;
  fs::file_time_type newestTime{};
  for (const auto& entry : fs::directory_iterator(m_folder, ec)) {
    const fs::path& p = entry.path();
    if (p.extension() != ".zel" || p.filename().string().rfind("zelQUARNE_Sensor_", 0) != 0) continue;
    const auto t = entry.last_write_time(ec);
    if (ec || t < m_start) continue;
    if (newest.empty() || t > newestTime) {
      newest = p;
      newestTime = t;
    }
  }
  if (newest.empty()) {
    *error = "the library saved no raw capture file in " + m_folder.string();
    return false;
  }
  // A setting that was on already keeps its own copy; otherwise the file moves (a copy when
  // the target lies on another file system).
  if (!m_wasOn) fs::rename(newest, path, ec);
  if (m_wasOn || ec) {
    ec.clear();
    fs::copy_file(newest, path, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      *error = path + ": " + ec.message();
      return false;
    }
    if (!m_wasOn) fs::remove(newest, ec);
  }
  if (!m_wasOn) {
    // The setting was on only for this capture: its other files (bitmaps, image dump) go.
    const std::string stem = newest.stem().string();
    std::vector<fs::path> doomed;
    for (const auto& entry : fs::directory_iterator(m_folder, ec))
      if (entry.path().filename().string().rfind(stem, 0) == 0) doomed.push_back(entry.path());
    for (const auto& p : doomed) fs::remove(p, ec);
  }
  return true;
}

}  // namespace zelcapture
