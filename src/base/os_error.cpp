#include "base/os_error.hpp"

#include <cstring>

#include "base/format.hpp"
#include "base/text.hpp"

namespace zud {

std::string ErrnoText(int err) {
  const char* text = ::strerrordesc_np(err);
  if (text == nullptr) return "errno " + std::to_string(err);
  return LowerFirst(text);
}

Error FileError(std::string_view op, std::string_view path, int err) {
  return Error(Format("%s %s: %s", op, path, ErrnoText(err)));
}

}  // namespace zud
