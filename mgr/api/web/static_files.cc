/*
 * Serves the UI's files from a folder on disk. A request path is split at its slashes, each piece
 * is checked and joined to the folder, and the result must be a regular file whose resolved
 * location is still inside that folder. StaticFiles passes requests it cannot serve to the next
 * handler, while IndexPage is an end point that answers with index.html or 404. Both send through
 * the same helper, which picks the content type from the extension.
 */
#include "mgr/api/web/static_files.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "mgr/api/common/httpserver/https_server.h"

namespace tolvamgr::api::web {

namespace {

// This value has every bit set, so IsLink and IsFolder would both say yes to it; it has to be
// tested before them.
constexpr DWORD kNoFile = INVALID_FILE_ATTRIBUTES;

// Empty pieces are kept so that the caller can refuse them: "a//b" gives "a", "" and "b", and
// empty text gives one empty piece.
std::vector<std::string_view> Segments(std::string_view rel) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    out.push_back(rel.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// A segment that may be joined to a Windows path without leaving its folder or naming a
// device stream.
bool SafeSegment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    // A backslash would hide a further path step inside one segment, and a zero byte would cut the
    // path short when it is passed on as a C string.
    if (c == '\\' || c == ':' || c == '\0') return false;
  }
  return true;
}

bool IsLink(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
bool IsFolder(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// `path` when it is a regular file and no link.
std::optional<std::string> RegularFile(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == kNoFile || IsLink(attributes) || IsFolder(attributes)) return std::nullopt;
  return path;
}

// The path `path` names once every link on the way is followed, without its "\\?\" prefix;
// none when it cannot be opened.
std::optional<std::string> FinalPath(const std::string& path) {
  // No access rights are requested, as only the name is wanted. The backup flag is what lets a
  // folder be opened, which InsideFolder needs for the root.
  HANDLE handle =
      CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text(MAX_PATH, '\0');
  DWORD length = GetFinalPathNameByHandleA(handle, text.data(), static_cast<DWORD>(text.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // When the buffer is too small, the call returns the size it needs, including the final zero; on
  // success the count leaves the zero out and is therefore smaller than the buffer.
  if (length >= text.size()) {
    text.resize(length);
    length = GetFinalPathNameByHandleA(handle, text.data(), static_cast<DWORD>(text.size()),
                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  CloseHandle(handle);
  if (length == 0 || length >= text.size()) return std::nullopt;
  text.resize(length);
  if (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return text;
}

// Windows file names ignore case. The casts are needed because tolower is undefined for negative
// char values.
bool EqualFold(char a, char b) {
  return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// Whether `file`, with its links followed, lies inside `folder`, with its own followed: a link
// in the folder may point anywhere, and what it reaches outside is not the UI's to send.
bool InsideFolder(const std::string& folder, const std::string& file) {
  std::optional<std::string> root = FinalPath(folder);
  std::optional<std::string> target = FinalPath(file);
  if (!root || !target) return false;
  // The closing backslash keeps a sibling out: without it, C:\web would also match C:\web2\a.js.
  std::string prefix = *root + "\\";
  // The size test comes first so that the comparison cannot run past the end of a shorter target.
  return target->size() > prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), target->begin(), EqualFold);
}

std::string ContentType(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  // Only the last dot counts, so app.js.map is typed as .map. If that dot is in a folder name, the
  // text after it matches no entry and the general type is used.
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(path.substr(dot));
    for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const auto& [known, type] : kTypes) {
      if (ext == known) return std::string(type);
    }
  }
  return "application/octet-stream";
}

void SendFile(httpserver::HttpContext& c, const std::string& path) {
  auto [data, err] = httpserver::ReadPemFile(path);
  if (err) {
    c.Respond(500, "text/plain; charset=utf-8", "500 internal server error");
    return;
  }
  // A HEAD request gets the same status and type as GET but no body.
  c.Respond(200, ContentType(path), c.Method() == "HEAD" ? std::string() : std::move(data));
}

}  // namespace

std::string WebFolder() {
  return "C:\\Program Files\\Quorvex Management Console\\web";
}

// Turns "/assets/app.js" into the folder followed by \assets\app.js, or returns nothing if a step
// is refused or missing.
std::optional<std::string> ResolveWebFile(const std::string& folder, std::string_view path) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::string_view rel = path.substr(1);
  std::string joined = folder;
  if (!rel.empty()) {
    // One trailing slash is dropped, so "/assets/" and "/assets" resolve alike; a second one
    // leaves an empty segment, which is refused.
    bool trailing = rel.back() == '/';
    if (trailing) rel.remove_suffix(1);
    for (std::string_view segment : Segments(rel)) {
      if (!SafeSegment(segment)) return std::nullopt;
      joined += "\\";
      joined += segment;
      // Every step is checked, so a link anywhere on the way cannot lead outside the folder.
      DWORD attributes = GetFileAttributesA(joined.c_str());
      if (attributes == kNoFile || IsLink(attributes)) return std::nullopt;
    }
  }
  // For "/" the loop has not run, so this is the first look at the folder itself.
  DWORD attributes = GetFileAttributesA(joined.c_str());
  if (attributes == kNoFile || IsLink(attributes)) return std::nullopt;
  // A folder is answered with its own index.html, never with a listing.
  std::optional<std::string> file =
      IsFolder(attributes) ? RegularFile(joined + "\\index.html") : std::optional(joined);
  if (!file || !InsideFolder(folder, *file)) return std::nullopt;
  return file;
}

// The returned handler owns its copy of the folder name, so it does not depend on the caller's
// string.
httpserver::Handler StaticFiles(std::string folder) {
  return [folder = std::move(folder)](httpserver::HttpContext& c) {
    if (c.Method() != "GET" && c.Method() != "HEAD") {
      c.Next();
      return;
    }
    std::optional<std::string> file = ResolveWebFile(folder, c.Path());
    if (!file) {
      c.Next();
      return;
    }
    SendFile(c, *file);
    // The answer is complete, so the handlers after this one must not run and write another.
    c.Abort();
  };
}

// The request path is not looked at: whatever was asked for, the answer is the folder's
// index.html.
httpserver::Handler IndexPage(std::string folder) {
  return [folder = std::move(folder)](httpserver::HttpContext& c) {
    std::optional<std::string> index = RegularFile(folder + "\\index.html");
    if (!index || !InsideFolder(folder, *index)) {
      c.Respond(404, "text/plain; charset=utf-8", "404 page not found");
      return;
    }
    SendFile(c, *index);
  };
}

}  // namespace tolvamgr::api::web
