// SPDX-License-Identifier: LGPL-2.1-or-later
// Creation and release of extraction contexts.
#include "image/features/extraction_context.h"

#include <cstring>
#include <new>

namespace zel::features {

ExtractionContext* createExtractionContext() noexcept {
  void* memory = ::operator new(sizeof(ExtractionContext), std::nothrow);
  if (memory == nullptr) return nullptr;
  // Padding is zeroed too, so two contexts compare equal byte for byte.
  std::memset(memory, 0, sizeof(ExtractionContext));
  return new (memory) ExtractionContext();
}

void releaseExtractionContext(ExtractionContext* context) noexcept {
  if (context == nullptr) return;
  context->~ExtractionContext();
  ::operator delete(context);
}

}  // namespace zel::features
