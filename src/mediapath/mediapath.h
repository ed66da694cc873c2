// What the media planners (transcription, image edit, Photoshop recipe, video cut) share
// about the texts they put into command lines and recipes: the path tests applied before
// anything is resolved, and the decimal form of numbers.
//
// A path is refused when it is absolute (first character "/" or "\"), when it climbs
// (with every "\" read as "/": exactly "..", beginning with "../" or containing "/../";
// a trailing "/.." is left to the workspace's own confinement), or when a media program
// would read it as an option or a protocol/coder instead of a file ("-x", "http:x",
// "ephemeral:x"; see text::IsOptionOrProtocolLike).
//
// Thread-safety: stateless; every function may run on any number of threads.
#pragma once

#include <string>
#include <string_view>

namespace vesk::mediapath {

// `path` with every "\" replaced by "/".
std::string Slashed(std::string_view path);
// True when the first character is "/" or "\".
bool IsAbsolute(std::string_view path);
// True when `path`, with every "\" read as "/", is "..", begins with "../" or contains
// "/../".
bool Climbs(std::string_view path);
// IsAbsolute, Climbs, or read by ffmpeg or ImageMagick as an option or a protocol.
bool Refused(std::string_view path);

// The shortest decimal that reads back as the same double, never with an exponent
// (3 -> "3", 12.5 -> "12.5", -90 -> "-90", 0.0000001 -> "0.0000001").
std::string Decimal(double v);
// Appends Decimal(v) to `out`.
void AppendDecimal(std::string& out, double v);

}  // namespace vesk::mediapath
