// Text shaping shared by every platform backend: notification banners and
// the trimming of the outside tools' answers.
#pragma once

#include <string>
#include <string_view>

namespace quelm::platforms {

// Most characters a notification body shows.
inline constexpr size_t BANNER_LIMIT = 200;

// The body shortened for a banner: whole lines while their lengths (each plus
// one for its line feed) add up to at most BANNER_LIMIT, then a line "…" when
// lines were left out. The first line is always taken; when it alone is longer
// than the limit it is cut to BANNER_LIMIT - 1 characters and "…". Lengths are
// counted in characters (UTF-8 code points), never splitting one.
std::string banner(std::string_view body);

// `s` without leading and trailing white space (space, tab, line feed,
// carriage return, vertical tab, form feed).
std::string_view strip(std::string_view s);

}  // namespace quelm::platforms
