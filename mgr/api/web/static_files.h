// The UI's files, served from the web folder before any log line, engine or token check, so
// the page loads without touching the engine. Only regular files inside the folder are sent:
// the request path is decoded once, and a path with a ".", ".." or empty segment, a "\", ":"
// or NUL, or a step through a link is never looked up, and a file whose resolved path (every
// link followed) lies outside the folder is taken for a missing one; a folder is answered only
// by its index.html, never by a listing. Anything else passes on to the routes.
#ifndef TOLVA_MGR_API_WEB_STATIC_FILES_H_
#define TOLVA_MGR_API_WEB_STATIC_FILES_H_

#include <optional>
#include <string>
#include <string_view>

#include "mgr/api/common/httpserver/http_context.h"

namespace tolvamgr::api::web {

// "C:\Program Files\Quorvex Management Console\web".
std::string WebFolder();

// The Windows path of the regular file that the decoded request path names under `folder`,
// or none when the path is refused or names nothing servable.
std::optional<std::string> ResolveWebFile(const std::string& folder, std::string_view path);

// Serves GET and HEAD requests for the files of `folder` and ends the chain; passes on others.
httpserver::Handler StaticFiles(std::string folder);

// Sends `folder`\index.html (HTTP 200), or 404 when the UI is not installed.
httpserver::Handler IndexPage(std::string folder);

}  // namespace tolvamgr::api::web

#endif  // TOLVA_MGR_API_WEB_STATIC_FILES_H_
