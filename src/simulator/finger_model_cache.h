// SPDX-License-Identifier: LGPL-2.1-or-later
// The finger models of one print, built once per sideways offset and kept, for simulators
// that several threads use at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "image/pgm_file.h"
#include "simulator/finger_model.h"

namespace zel::sim {

class FingerModelCache {
 public:
  // columns: the width of the models (the sensor's image line).
  FingerModelCache(GrayPicture picture, double dpi, int columns);
  FingerModelCache(const FingerModelCache&) = delete;
  FingerModelCache& operator=(const FingerModelCache&) = delete;

  // The model of the print placed sidewaysOffset columns off centre; null (with a reason) when
  // the picture holds no finger. Models are never removed, so the pointer stays valid.
  const FingerModel* get(int sidewaysOffset, std::string* error) const;

 private:
  GrayPicture m_picture;
  double m_dpi;
  int m_columns;
  mutable std::mutex m_lock;
  mutable std::map<int, std::unique_ptr<FingerModel>> m_models;
};

}  // namespace zel::sim
