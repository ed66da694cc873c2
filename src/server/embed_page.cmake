# Turns the dashboard page into a C++ source file, so that the program carries it inside.
#   cmake -DIN=dashboard.html -DOUT=dashboard_html.cc -P embed_page.cmake
file(READ "${IN}" page)
string(FIND "${page}" ")vesk_page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter )vesk_page\"")
endif()
file(WRITE "${OUT}" "// Generated from dashboard.html at build time; edit that file instead.
#include <string_view>

namespace vesk::server::internal {

std::string_view DashboardSource() {
  static constexpr char kPage[] = R\"vesk_page(${page})vesk_page\";
  return std::string_view(kPage, sizeof kPage - 1);
}

}  // namespace vesk::server::internal
")
