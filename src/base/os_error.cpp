#include "base/os_error.hpp"

#include <cstring>

#include "base/format.hpp"

namespace zud {

std::string ErrnoText(int err) {
  const char* text = ::strerrordesc_np(err);
  if (text == nullptr) return "errno " + std::to_string(err);
  std::string out(text);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z')
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

Error FileError(std::string_view op, std::string_view path, int err) {
  return Error(Format("%s %s: %s", op, path, ErrnoText(err)));
}

}  // namespace zud
