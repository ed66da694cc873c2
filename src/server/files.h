// Serving one workspace file the way a standard static-file server does: the type from
// the name's extension (the built-in table, then the desktop's MIME database) or from the
// first 512 bytes, "Last-Modified", the conditional requests (If-Match,
// If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range) and byte ranges
// (one range as 206, several as multipart/byteranges), the body sent inline
// ("Content-Disposition: inline" with the file's name, for a browser that saves it). Every file
// goes out with "X-Content-Type-Options: nosniff", and markup (HTML, SVG, XML) also with
// "Content-Security-Policy: sandbox", so a file dropped into the workspace never runs
// script on the dashboard's origin.
#pragma once

#include <string>
#include <string_view>

#include "server/http.h"
#include "workspace/workspace.h"

namespace vesk::server::internal {

// The reply for a GET/HEAD of workspace path `rel` (see the header comment).
HttpResponse ServeWorkspaceFile(const HttpRequest& req, const workspace::Workspace& ws,
                                const std::string& rel);

// "inline; filename*=UTF-8''" and the last element of `path`, percent-encoded (RFC 6266
// and RFC 8187): the body stays inline and a browser that saves it keeps the file's name.
std::string InlineDisposition(std::string_view path);

// The type for a file name's extension ("" when unknown).
std::string TypeByExtension(std::string_view name);
// The type of content from its first bytes (the WHATWG sniffing rules as Go applies them).
std::string DetectContentType(std::string_view data);
// Whether a content type is markup a browser would run script in.
bool IsMarkup(std::string_view content_type);

}  // namespace vesk::server::internal
