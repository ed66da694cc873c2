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

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"
#include "workspace/workspace.h"

namespace vesk::server::internal {

// The reply for a GET/HEAD of workspace path `rel` (see the header comment).
HttpResponse ServeWorkspaceFile(const HttpRequest& req, const workspace::Workspace& ws,
                                const std::string& rel);

// "inline; filename*=UTF-8''" and the last element of `path`, percent-encoded (RFC 6266
// and RFC 8187): the body stays inline and a browser that saves it keeps the file's name.
std::string InlineDisposition(std::string_view path);

// Where the extension table comes from besides its built-in types: the first file of
// `globs` that can be read (the shared MIME database's globs2), or when none can, every
// file of `mime_types` that exists, in order.
struct MimeDatabase {
  std::vector<std::string> globs;
  std::vector<std::string> mime_types;
};
// /usr/local/share/mime/globs2 and /usr/share/mime/globs2; /etc/mime.types and the web
// servers' copies.
MimeDatabase SystemMimeDatabase();

// Extension to type. A lookup takes the entry for the extension exactly as written first,
// then the case-folded one; among folded entries, one whose glob is already in lower case
// wins over one folded from upper case, so ".c" stays C even where "*.C" (C++) comes first.
// Case-sensitive globs (flag "cs") are never folded. Read-only after construction.
class TypeTable {
 public:
  explicit TypeTable(const MimeDatabase& db);
  std::string Lookup(const std::string& ext) const;  // "" when unknown

 private:
  struct Folded {
    std::string type;
    bool exact = false;  // from an entry written in lower case
  };
  bool LoadGlobs(const std::string& path);
  void LoadMimeTypes(const std::string& path);
  static std::string Checked(const std::string& type);

  std::map<std::string, std::string> exact_;
  std::map<std::string, Folded> folded_;
};

// The type for a file name's extension ("" when unknown), from the system's table (read
// at first use) or from `table`.
std::string TypeByExtension(std::string_view name);
std::string TypeByExtension(std::string_view name, const TypeTable& table);
// The type of content from its first bytes (the WHATWG sniffing rules as Go applies them).
std::string DetectContentType(std::string_view data);
// Whether a content type is markup a browser would run script in.
bool IsMarkup(std::string_view content_type);

}  // namespace vesk::server::internal
