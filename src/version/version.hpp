#pragma once
// The version text that the program prints, logs and reports, made from three values fixed
// when the program is built.

#include <string>
#include <string_view>

namespace zud::version {

// Release version, build number and source revision id (which may end in "-dirty").
extern const std::string_view Version;
extern const std::string_view Build;
extern const std::string_view Commit;

// Whether the commit id is at least 6 bytes long and ends in "-dirty".
bool IsDirty(std::string_view commit);
bool IsDirty();

// The commit id cut to 12 bytes, keeping a "-dirty" mark; empty when there is no id.
std::string ShortCommit(std::string_view commit);
std::string ShortCommit();

// "1.42.3 (Build 1933, 1244a6eae1a5)", or "1.42.3 (Build 1933)" without a commit id.
std::string String(std::string_view version, std::string_view build, std::string_view commit);
std::string String();

}  // namespace zud::version
