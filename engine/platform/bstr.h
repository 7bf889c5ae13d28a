// A COM text (BSTR) made from UTF-8 that frees itself.

#ifndef TOLVA_ENGINE_PLATFORM_BSTR_H_
#define TOLVA_ENGINE_PLATFORM_BSTR_H_

#include <oleauto.h>

#include <string>

#include "engine/platform/text.h"

namespace tolva {

class Bstr {
 public:
  explicit Bstr(const std::string& text) : text_(SysAllocString(to_wide(text).c_str())) {}
  ~Bstr() { SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return text_; }

 private:
  BSTR text_;
};

}  // namespace tolva

#endif  // TOLVA_ENGINE_PLATFORM_BSTR_H_
