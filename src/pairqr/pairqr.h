// The pairing QR code: the URL it carries and its two renderings, a PNG image and
// coloured terminal text.
//
// The payload is the platform base (scheme, host and port only: never its user
// information, path, query or fragment) followed by "/vesk/pair?code=...&name=...". The
// code is encoded at error-correction level M with a quiet zone of four modules on each
// side. Nothing here keeps state; every function may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::pairqr {

// The URL the QR code carries, or an error that the caller shows as it is.
Result<std::string> Payload(std::string_view platform_base, std::string_view code,
                            std::string_view device_name);

// The QR code as a square PNG of `size` pixels (0 means 384; clamped to 128..1024; larger
// only when the code has more modules than that).
Result<std::string> PNG(std::string_view payload, int size);

// The QR code as terminal text: one line per module row, each module two spaces on a black
// (ESC[40m) or white (ESC[47m) background, each row ending with ESC[0m and "\n".
Result<std::string> Terminal(std::string_view payload);

}  // namespace vesk::pairqr
