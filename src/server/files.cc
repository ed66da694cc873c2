/*
 * Turns one workspace file into an HTTP reply. A type table is built once from built-in extensions
 * plus the system MIME files, and a content sniffer covers names whose extension is unknown.
 * ServeWorkspaceFile opens the file inside the workspace, applies the conditional headers and then
 * the Range header, and picks a 412, 304, 416, 200 or 206 reply. A whole file or a single range
 * goes back as an open descriptor with an offset and length for the engine to send. Several ranges
 * are read into the body here. The shared table from Types() is only read after construction.
 */
#include "server/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/url.h"

namespace vesk::server::internal {
namespace {

// The constructor copies these into both maps before any system file. They always resolve, even
// with no MIME database. A globs2 line cannot replace them, but a mime.types line can.
const std::pair<const char*, const char*> kBuiltinTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// A text/* type without a charset gets "; charset=utf-8".
std::string WithCharset(std::string type) {
  // The type must begin with "text/", and any mention of charset leaves it as it is. For example,
  // "text/plain" becomes "text/plain; charset=utf-8", while "image/png" is returned unchanged.
  if (type.rfind("text/", 0) == 0 && type.find("charset") == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

bool IsLowerAscii(std::string_view s) {
  // Only A to Z count as upper case, so digits, punctuation and non-ASCII bytes leave this true.
  // For example, ".7z" counts as lower case.
  return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

// The globs2 paths are tried in order and the first readable one wins. The mime.types paths are
// all read, in order, and only when no globs2 file could be opened.
MimeDatabase SystemMimeDatabase() {
  return {{"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"},
          {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types",
           "/etc/httpd/conf/mime.types"}};
}

// Built-ins go in first and are marked exact in the folded map. A readable globs2 file then
// returns early, so no mime.types file is read in that case.
TypeTable::TypeTable(const MimeDatabase& db) {
  for (const auto& [ext, type] : kBuiltinTypes) {
    exact_[ext] = type;
    folded_[ext] = {type, true};
  }
  for (const auto& globs : db.globs) {
    if (LoadGlobs(globs)) return;
  }
  for (const auto& file : db.mime_types) LoadMimeTypes(file);
}

std::string TypeTable::Lookup(const std::string& ext) const {
  // The key as written is tried first, then its lower-cased form. For example, ".PNG" misses
  // exact_, but folded_ holds ".png", so the result is image/png.
  if (auto it = exact_.find(ext); it != exact_.end()) return it->second;
  if (auto it = folded_.find(text::AsciiLower(ext)); it != folded_.end()) return it->second.type;
  return "";
}

// Lines "weight:type:glob[:flags]", heaviest first: the first line for an extension wins,
// and the built-in types stay. Only globs of the form "*.ext" without wildcards count.
bool TypeTable::LoadGlobs(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    auto fields = text::Split(line, ":");
    // A line needs a weight, a type and a glob of at least three characters. That length keeps the
    // [0] and [1] checks below in range. A first field starting with '#' marks a comment line.
    if (fields.size() < 3 || fields[0].empty() || fields[2].size() < 3) continue;
    if (fields[0][0] == '#' || fields[2][0] != '*' || fields[2][1] != '.') continue;
    // The extension keeps its leading dot, so it uses the same key form as the built-in table.
    std::string ext = fields[2].substr(1);
    if (ext.find_first_of("?*[") != std::string::npos) continue;
    bool case_sensitive = false;
    // Any field after the glob may hold a comma-separated flag list. A "cs" anywhere in it makes
    // the glob case-sensitive.
    for (size_t i = 3; i < fields.size(); ++i) {
      for (const auto& flag : text::Split(fields[i], ",")) case_sensitive |= flag == "cs";
    }
    const std::string type = Checked(fields[1]);
    if (type.empty()) continue;
    // try_emplace keeps the first entry, because the file lists heaviest first. A lighter later
    // line never replaces it, and never replaces a built-in either.
    exact_.try_emplace(ext, type);
    if (case_sensitive) continue;  // "*.C:cs" never matches ".c"
    // A glob written in lower case is exact for the folded key: it wins over one that was
    // folded from upper case ("*.C", C++, listed before "*.c", C), never the reverse.
    const bool lower = IsLowerAscii(ext);
    auto [it, added] = folded_.try_emplace(text::AsciiLower(ext), Folded{type, lower});
    // Trace: "*.C" adds folded ".c" as not exact. A later "*.c" finds that entry, is lower case,
    // and replaces it with its own type marked exact. A third "*.c" would then find an exact entry
    // and change nothing.
    if (!added && lower && !it->second.exact) it->second = {type, true};
  }
  return true;
}

// Lines "type ext ext ...": each entry overrides what came before, built-ins included.
void TypeTable::LoadMimeTypes(const std::string& path) {
  // A path that does not exist gives a stream whose first getline fails, so that path adds
  // nothing.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> words;
    // The line is split on spaces and then on tabs, and empty pieces are dropped. Runs of blanks
    // therefore never yield empty words, and words[0] below is never empty.
    for (auto& w : text::Split(line, " ")) {
      for (auto& x : text::Split(w, "\t")) {
        if (!x.empty()) words.push_back(x);
      }
    }
    // A line needs a type and at least one extension. A first word starting with '#' is a comment.
    if (words.size() <= 1 || words[0][0] == '#') continue;
    const std::string type = Checked(words[0]);
    if (type.empty()) continue;
    for (size_t i = 1; i < words.size(); ++i) {
      // A '#' later in the line starts a trailing comment, which ends the extension list.
      if (words[i][0] == '#') break;
      const std::string ext = "." + words[i];
      exact_[ext] = type;
      // Plain assignment, unlike globs: a later line or file overwrites built-ins and earlier
      // entries in both maps.
      folded_[text::AsciiLower(ext)] = {type, IsLowerAscii(ext)};
    }
  }
}

// The type as stored ("; charset=utf-8" added to text/*), or "" for one that does not
// parse as "type/subtype".
std::string TypeTable::Checked(const std::string& type) {
  // Only the part before the first ';' is checked: it needs a '/' and no blanks or control bytes.
  // Parameters pass through as written. For example, "text/plain" gains the charset, while "x-foo"
  // returns "".
  std::string_view essence = std::string_view(type).substr(0, type.find(';'));
  if (essence.find('/') == std::string_view::npos) return "";
  for (char c : essence) {
    if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x20) return "";
  }
  return WithCharset(type);
}

namespace {

const TypeTable& Types() {
  // The table is built on the first call and never freed, so the reference stays valid during
  // static destruction. Concurrent first calls still construct it once.
  static const TypeTable* table = new TypeTable(SystemMimeDatabase());
  return *table;
}

// ---- sniffing

bool IsWs(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}
bool IsTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

// An HTML signature: case-insensitive prefix after leading white space, then a blank or ">".
bool MatchHtml(std::string_view data, std::string_view sig) {
  size_t i = 0;
  while (i < data.size() && IsWs(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  if (data.size() < sig.size() + 1) return false;
  for (size_t k = 0; k < sig.size(); ++k) {
    unsigned char b = static_cast<unsigned char>(data[k]);
    unsigned char s = static_cast<unsigned char>(sig[k]);
    if (s >= 'A' && s <= 'Z') b &= 0xDF;
    if (b != s) return false;
  }
  return IsTagTerminator(static_cast<unsigned char>(data[sig.size()]));
}

// Each data byte is ANDed with its mask byte before the comparison, so a zero mask byte accepts
// any value there. mask must be at least as long as pat.
bool MaskedMatch(std::string_view data, std::string_view mask, std::string_view pat, bool skip_ws) {
  size_t i = 0;
  if (skip_ws) {
    while (i < data.size() && IsWs(static_cast<unsigned char>(data[i]))) ++i;
  }
  data.remove_prefix(i);
  if (data.size() < pat.size()) return false;
  for (size_t k = 0; k < pat.size(); ++k) {
    if ((static_cast<unsigned char>(data[k]) & static_cast<unsigned char>(mask[k])) !=
        static_cast<unsigned char>(pat[k])) {
      return false;
    }
  }
  return true;
}

// The first four bytes, read big-endian, give the box size. The box must fit in the data and be a
// multiple of 4. Brands are then read four bytes apart from offset 8 up to the box size, skipping
// offset 12. For example, a box of 24 checks offsets 8, 16 and 20.
bool Mp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = (static_cast<uint8_t>(d[0]) << 24) | (static_cast<uint8_t>(d[1]) << 16) |
                 (static_cast<uint8_t>(d[2]) << 8) | static_cast<uint8_t>(d[3]);
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Binary bytes are the control bytes except tab, LF, FF, CR and 0x1B. One of them in the sniffed
// head makes the content octet-stream.
bool IsBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Returns nullopt when gmtime_r cannot represent the seconds.
std::optional<std::string> HttpDateFormat(Time t) {
  std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  if (!gmtime_r(&secs, &tm)) return std::nullopt;
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf);
}

// Go's http.ParseTime: RFC 1123, RFC 850 and ANSI C forms, all in GMT.
std::optional<int64_t> ParseHttpTime(const std::string& s) {
  for (const char* fmt :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    // The whole string must be consumed, so trailing text rejects a format. timegm reads the
    // fields as UTC.
    const char* end = strptime(s.c_str(), fmt, &tm);
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

// A byte range stored as an offset and a count. ContentRange prints the inclusive last byte: start
// 0 and length 500 of a 1000-byte file give "bytes 0-499/1000".
struct Range {
  int64_t start = 0;
  int64_t length = 0;
  std::string ContentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

// An optional sign, then digits only. Accumulating in __int128 lets the INT64_MAX check run before
// anything overflows, so "9223372036854775808" fails. An empty string, a lone sign and any other
// character also fail.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
    if (s.size() == 1) return false;
  }
  __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    if (v > INT64_MAX) return false;
  }
  out = static_cast<int64_t>(neg ? -v : v);
  return true;
}

// Only spaces and tabs are trimmed.
std::string_view TrimHttp(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

enum class RangeError { kNone, kInvalid, kNoOverlap };

RangeError ParseRanges(std::string_view s, int64_t size, std::vector<Range>& out) {
  // An absent Range header yields no ranges, so the whole file is served.
  if (s.empty()) return RangeError::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return RangeError::kInvalid;
  bool no_overlap = false;
  for (const auto& part : text::Split(s.substr(kPrefix.size()), ",")) {
    std::string_view ra = TrimHttp(part);
    // Empty parts are skipped, so "bytes=0-9,,20-29" gives two ranges.
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeError::kInvalid;
    std::string_view start = TrimHttp(ra.substr(0, dash));
    std::string_view end = TrimHttp(ra.substr(dash + 1));
    Range r;
    if (start.empty()) {
      // A suffix range serves the last N bytes, clamped to the file. With size 1000, "-300" gives
      // start 700 and length 300, and "-5000" gives start 0 and length 1000.
      if (end.empty() || end[0] == '-') return RangeError::kInvalid;
      int64_t i = 0;
      if (!ParseInt64(end, i) || i < 0) return RangeError::kInvalid;
      if (i > size) i = size;
      r.start = size - i;
      r.length = size - r.start;
    } else {
      int64_t i = 0;
      if (!ParseInt64(start, i) || i < 0) return RangeError::kInvalid;
      // A start at or past the end drops only that part. For example, size 1000 with "1000-" is
      // skipped, and kNoOverlap follows only when no part is left.
      if (i >= size) {
        no_overlap = true;
        continue;
      }
      r.start = i;
      if (end.empty()) {
        r.length = size - r.start;
      } else {
        int64_t e = 0;
        // An end before its start is invalid. An end past the file is clamped: size 1000 with
        // "900-2000" gives start 900 and length 100.
        if (!ParseInt64(end, e) || r.start > e) return RangeError::kInvalid;
        if (e >= size) e = size - 1;
        r.length = e - r.start + 1;
      }
    }
    out.push_back(r);
  }
  if (no_overlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// Maps failures: an escaping path gives 403 with its message, a missing file or a non-directory
// component gives 404, a permission error gives 403, and anything else gives 500.
HttpResponse FromOpenError(const Error& e) {
  if (e.Is(workspace::kErrEscapes)) return TextError(403, e.message());
  if (e.IsNotExist() || e.sys_errno() == ENOTDIR) return TextError(404, "404 page not found");
  if (e.sys_errno() == EACCES || e.sys_errno() == EPERM) return TextError(403, "403 Forbidden");
  return TextError(500, "500 Internal Server Error");
}

}  // namespace

// Only the last dot counts. For example, "b.tar.gz" looks up ".gz", and a name without a dot
// returns "".
std::string TypeByExtension(std::string_view name, const TypeTable& table) {
  std::string base = text::BaseName(name);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  return table.Lookup(base.substr(dot));
}

std::string TypeByExtension(std::string_view name) { return TypeByExtension(name, Types()); }

std::string DetectContentType(std::string_view data) {
  // Only the first 512 bytes are examined, the same amount ServeWorkspaceFile reads. The first
  // signature that matches decides the type, so the order of the checks below matters.
  if (data.size() > 512) data = data.substr(0, 512);
  static const char* const kHtml[] = {"<!DOCTYPE HTML",
                                      "<HTML",
                                      "<HEAD",
                                      "<SCRIPT",
                                      "<IFRAME",
                                      "<H1",
                                      "<DIV",
                                      "<FONT",
                                      "<TABLE",
                                      "<A",
                                      "<STYLE",
                                      "<TITLE",
                                      "<B",
                                      "<BODY",
                                      "<BR",
                                      "<P",
                                      "<!--"};
  for (const char* sig : kHtml) {
    if (MatchHtml(data, sig)) return "text/html; charset=utf-8";
  }
  auto starts = [&](std::string_view p) { return data.substr(0, p.size()) == p; };
  {
    size_t i = 0;
    while (i < data.size() && IsWs(static_cast<unsigned char>(data[i]))) ++i;
    // Only the HTML and XML checks skip leading white space. Every later signature must start at
    // byte 0.
    if (data.substr(i, 5) == "<?xml") return "text/xml; charset=utf-8";
  }
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (starts(std::string_view("\x00\x00\x01\x00", 4)) ||
      starts(std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  if (starts("BM")) return "image/bmp";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (MaskedMatch(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF",
                  std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14), false)) {
    return "image/webp";
  }
  if (starts("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (MaskedMatch(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF",
                  std::string_view("FORM\x00\x00\x00\x00"
                                   "AIFF",
                                   12),
                  false)) {
    return "audio/aiff";
  }
  if (MaskedMatch(data, "\xFF\xFF\xFF", "ID3", false)) return "audio/mpeg";
  if (MaskedMatch(data, "\xFF\xFF\xFF\xFF\xFF", std::string_view("OggS\x00", 5), false)) {
    return "application/ogg";
  }
  if (MaskedMatch(data, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "MThd\x00\x00\x00\x06", false)) {
    return "audio/midi";
  }
  if (MaskedMatch(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF",
                  std::string_view("RIFF\x00\x00\x00\x00"
                                   "AVI ",
                                   12),
                  false)) {
    return "video/avi";
  }
  if (MaskedMatch(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF",
                  std::string_view("RIFF\x00\x00\x00\x00WAVE", 12), false)) {
    return "audio/wave";
  }
  if (Mp4(data)) return "video/mp4";
  if (starts("\x1A\x45\xDF\xA3")) return "video/webm";
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (starts(std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (starts("OTTO")) return "font/otf";
  if (starts("ttcf")) return "font/collection";
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts(std::string_view("Rar!\x1A\x07\x00", 7))) return "application/x-rar-compressed";
  if (starts(std::string_view("Rar!\x1A\x07\x01\x00", 8))) return "application/x-rar-compressed";
  if (starts(std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  // No signature matched, so any binary byte gives octet-stream and anything else gives UTF-8
  // text. Empty data matches nothing and ends here as text/plain.
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Only the essence before ';' is compared, trimmed and lower-cased, so "Text/HTML; charset=x"
// counts. Any type ending in "+xml" counts too, but the size check keeps a bare "+xml" out.
bool IsMarkup(std::string_view content_type) {
  std::string essence =
      text::AsciiLower(text::TrimSpace(content_type.substr(0, content_type.find(';'))));
  if (essence == "text/html" || essence == "application/xhtml+xml" || essence == "text/xml" ||
      essence == "application/xml" || essence == "text/xsl" || essence == "image/svg+xml") {
    return true;
  }
  return essence.size() > 4 && essence.compare(essence.size() - 4, 4, "+xml") == 0;
}

std::string InlineDisposition(std::string_view path) {
  // RFC 8187 attr-char: everything else goes out as %XX of its UTF-8 bytes.
  return "inline; filename*=UTF-8''" + PercentEscape(text::BaseName(path), "!#$&+-.^_`|~");
}

HttpResponse ServeWorkspaceFile(const HttpRequest& req, const workspace::Workspace& ws,
                                const std::string& rel) {
  // Resolve runs first, so a path outside the workspace gets 403 with its own message before any
  // open is tried.
  if (auto resolved = ws.Resolve(rel); !resolved) return TextError(403, resolved.error().message());
  // The open is non-blocking so that opening a FIFO does not wait for a writer. The flag is
  // cleared again once the file is known to be regular.
  auto fd = ws.OpenConfined(rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return FromOpenError(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return TextError(500, "500 Internal Server Error");
  if (S_ISDIR(st.st_mode)) {
    // A folder is not listed: send the browser to the same route with "/" appended,
    // which no route serves.
    HttpResponse r;
    r.status = 301;
    std::string location = "file/";
    if (!req.raw_query.empty()) location += "?" + req.raw_query;
    r.Set("Location", location);
    return r;
  }
  // Anything that is neither a folder nor a regular file, such as a device, FIFO or socket, is
  // refused.
  if (!S_ISREG(st.st_mode)) return TextError(403, "403 Forbidden");
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);

  const int64_t size = st.st_size;
  const int64_t mod_secs = st.st_mtim.tv_sec;
  std::string type = TypeByExtension(rel);
  // When the extension gives no type, up to 512 bytes are read with pread at offset 0 and sniffed.
  // A shorter file gives a shorter head.
  if (type.empty()) {
    std::string head(512, '\0');
    ssize_t n = ::pread(fd->get(), head.data(), head.size(), 0);
    if (n < 0) return TextError(500, "500 Internal Server Error");
    head.resize(static_cast<size_t>(n));
    type = DetectContentType(head);
  }

  HttpResponse r;
  const bool get_or_head = req.method == "GET" || req.method == "HEAD";
  // A modification time of exactly 0 seconds counts as none. It then skips Last-Modified and every
  // date comparison.
  const bool has_modtime = mod_secs != 0;
  if (has_modtime) {
    if (auto lm = HttpDateFormat(FromUnix(mod_secs))) r.Set("Last-Modified", *lm);
  }
  r.Set("X-Content-Type-Options", "nosniff");
  if (IsMarkup(type)) r.Set("Content-Security-Policy", "sandbox");
  r.Set("Content-Disposition", InlineDisposition(workspace::Workspace::Fold(rel)));

  // Preconditions, in the standard order. There is no entity tag.
  std::string if_match = req.Get("If-Match");
  bool precondition_failed = false;
  // A present If-Match decides alone, even an empty one. With no entity tag, only "*" passes.
  // If-Unmodified-Since is read only when If-Match is absent, and an unparsable date is ignored.
  // For example, modified at 1000 against 900 gives 412.
  if (req.Has("If-Match")) {
    precondition_failed = TrimHttp(if_match) != "*";
  } else if (auto ius = req.Get("If-Unmodified-Since"); !ius.empty() && has_modtime) {
    if (auto t = ParseHttpTime(ius); t && mod_secs > *t) precondition_failed = true;
  }
  if (precondition_failed) {
    r.status = 412;
    return r;
  }
  bool not_modified = false;
  // If-None-Match likewise overrides If-Modified-Since. Only "*" can match: GET and HEAD then get
  // 304, and any other method gets 412. Any other value lets the request through.
  if (req.Has("If-None-Match")) {
    not_modified = get_or_head && TrimHttp(req.Get("If-None-Match")) == "*";
    if (!not_modified && !get_or_head && TrimHttp(req.Get("If-None-Match")) == "*") {
      r.status = 412;
      return r;
    }
  } else if (auto ims = req.Get("If-Modified-Since"); get_or_head && !ims.empty() && has_modtime) {
    // Only whole seconds are compared. For example, a file modified at 1000 gives 304 for a date
    // of 1000, and the full reply for 999.
    if (auto t = ParseHttpTime(ims); t && mod_secs <= *t) not_modified = true;
  }
  if (not_modified) {
    r.status = 304;
    return r;
  }
  std::string range = req.Get("Range");
  // The Range is kept only when If-Range holds a date equal to the file's modification second. An
  // entity tag or any other date sends the whole file.
  if (!range.empty() && get_or_head && req.Has("If-Range")) {
    std::string ir = std::string(TrimHttp(req.Get("If-Range")));
    auto t = ParseHttpTime(ir);
    if (!(t && has_modtime && *t == mod_secs)) range.clear();
  }
  // Methods other than GET and HEAD never get ranges and fall through to a 200.
  if (!get_or_head) range.clear();

  r.Set("Accept-Ranges", "bytes");
  std::vector<Range> ranges;
  switch (ParseRanges(range, size, ranges)) {
    case RangeError::kInvalid: {
      HttpResponse e = TextError(416, "invalid range");
      return e;
    }
    case RangeError::kNoOverlap: {
      HttpResponse e = TextError(416, "invalid range: failed to overlap");
      e.Set("Content-Range", "bytes */" + std::to_string(size));
      return e;
    }
    case RangeError::kNone:
      break;
  }
  int64_t sum = 0;
  for (const auto& x : ranges) sum += x.length;
  // Parts that add up to more than the file fall back to the whole file. For example, size 1000
  // with "bytes=0-699,300-999" sums to 1400 and gives a 200.
  if (sum > size) ranges.clear();

  r.Set("Content-Type", type);
  // A single range hands over the descriptor with its offset and length, and the engine writes
  // that slice.
  if (ranges.size() == 1) {
    r.status = 206;
    r.Set("Content-Range", ranges[0].ContentRange(size));
    r.file_offset = ranges[0].start;
    r.file_length = ranges[0].length;
    r.file = std::move(*fd);
    return r;
  }
  // Several ranges are assembled in memory only while their total is at most 64 MiB. A larger
  // total falls through to a 200 with the whole file.
  if (ranges.size() > 1 && sum <= (64 << 20)) {
    auto boundary = crypto::RandomBytes(30);
    // 30 random bytes, hex-encoded, make a 60-character boundary.
    std::string b = boundary ? crypto::HexEncode(*boundary) : "3d6b6a416f9b5";
    r.status = 206;
    r.Set("Content-Type", "multipart/byteranges; boundary=" + b);
    std::string body;
    for (const auto& x : ranges) {
      body += "--" + b + "\r\nContent-Range: " + x.ContentRange(size) +
              "\r\nContent-Type: " + type + "\r\n\r\n";
      size_t at = body.size();
      // The body grows by each part's length and pread fills that space in place. A short read, as
      // from a file that shrank after fstat, turns the whole reply into a 500.
      body.resize(at + static_cast<size_t>(x.length));
      ssize_t n = ::pread(fd->get(), body.data() + at, static_cast<size_t>(x.length), x.start);
      if (n != x.length) return TextError(500, "500 Internal Server Error");
      body += "\r\n";
    }
    body += "--" + b + "--\r\n";
    r.body = std::move(body);
    return r;
  }
  // No usable range: the whole file goes out from offset 0, with the size taken from fstat.
  r.status = 200;
  r.file_offset = 0;
  r.file_length = size;
  r.file = std::move(*fd);
  return r;
}

}  // namespace vesk::server::internal

namespace vesk::server {
// Public entry point; it forwards to the internal overload that uses the system table loaded on
// first use.
std::string TypeByExtension(std::string_view name) { return internal::TypeByExtension(name); }
}  // namespace vesk::server
