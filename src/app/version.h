// This build's identity.
#pragma once

namespace vesk::app {

inline constexpr const char* kVersion = "0.2.0-faza1";
inline constexpr const char* kBuildStamp = "2026-10-16T14:39";

}  // namespace vesk::app
