// The dashboard page and its images, kept inside the program.
#pragma once

#include <string>

namespace vesk::server::internal {

// The HTML document served at "/".
const std::string& PageHtml();

// The PNG images: the light-on-dark wordmark (986 x 253), the dark-on-light wordmark
// (1032 x 242) and the app icon (256 x 256), all 8-bit RGBA.
const std::string& WordmarkWhitePng();
const std::string& WordmarkBlackPng();
const std::string& IconPng();

}  // namespace vesk::server::internal
