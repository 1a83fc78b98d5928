// SPDX-License-Identifier: LGPL-2.1-or-later
#include "simulator/finger_model_cache.h"

#include <utility>

namespace zel::sim {

// Builds each offset's finger model on first request and hands out pointers to the stored ones.
FingerModelCache::FingerModelCache(GrayPicture picture, double dpi, int columns)
    : m_picture(std::move(picture)), m_dpi(dpi), m_columns(columns) {}

const FingerModel* FingerModelCache::get(int sidewaysOffset, std::string* error) const {
  // Held during the build too, so threads asking for the same offset build it once.
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_models.find(sidewaysOffset);
  if (it == m_models.end()) {
    auto built = std::make_unique<FingerModel>();
    FingerModelOptions options;
    options.dpi = m_dpi;
    options.sidewaysOffset = sidewaysOffset;
    options.columns = m_columns;
    std::string why;
    // A failure is not stored; the next request for this offset tries again.
    if (!buildFingerModel(m_picture, options, built.get(), &why)) {
      if (error) *error = why;
      return nullptr;
    }
    it = m_models.emplace(sidewaysOffset, std::move(built)).first;
  }
  return it->second.get();
}

}  // namespace zel::sim
