/*
 * Builds the handlers that wrap the web API's routes: compression, recovery from exceptions,
 * cross-origin headers, path checking, and checks that the engine and the addressed item are
 * there. A handler passes the request on with Next, or answers it and calls Abort so that later
 * handlers do not run. Gzip and Recovery do their work around or after Next, the others before it.
 * The engine status and the prechecks are held by reference and must outlive the handlers made
 * from them.
 */
#include "mgr/api/web/layers.h"

#include <zlib.h>

#include <array>
#include <boost/stacktrace.hpp>
#include <cctype>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "mgr/api/web/common/respond/envelope.h"
#include "mgr/internal/common/hex.h"
#include "mgr/internal/common/numbers.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::api::web {

namespace {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The gzip form of `data` at zlib's default level, or nothing when zlib fails.
std::optional<std::string> Compress(const std::string& data) {
  // Zeroed so that zlib finds null allocator fields and uses its own.
  z_stream zs{};
  // 15 window bits plus 16 asks for the gzip wrapper rather than the zlib one.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return std::nullopt;
  }
  // deflateBound gives the largest size the result can have, so a single deflate call with
  // Z_FINISH has room to complete.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Cuts the buffer from the bound to the bytes really written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Anything but the end of the stream means incomplete output, and the caller then keeps the
  // plain body.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Upgraded connections and event streams are left out because Gzip works on a finished body, and
// the listed image types because they are compressed already.
bool ShouldCompress(const HttpContext& c) {
  if (!Contains(c.Header("Accept-Encoding"), "gzip")) return false;
  if (Contains(c.Header("Connection"), "Upgrade")) return false;
  if (Contains(c.Header("Accept"), "text/event-stream")) return false;
  for (std::string_view ext : {".png", ".gif", ".jpeg", ".jpg"}) {
    if (EndsWith(c.Path(), ext)) return false;
  }
  return true;
}

// The host a request was sent to, under both schemes, to tell a cross-origin request.
bool SameHost(std::string_view origin, const std::string& host) {
  return origin == "http://" + host || origin == "https://" + host;
}

}  // namespace

Handler Gzip() {
  return [](HttpContext& c) {
    bool compress = ShouldCompress(c);
    c.Next();
    if (!compress || c.PendingUpgrade() || c.ResponseBody().empty()) return;
    // A body the route has already encoded must not be compressed a second time.
    if (c.HasResponseHeader("Content-Encoding")) return;
    std::optional<std::string> zipped = Compress(c.ResponseBody());
    if (!zipped) return;
    c.ReplaceResponseBody(std::move(*zipped));
    c.SetHeader("Content-Encoding", "gzip");
    c.SetHeader("Vary", "Accept-Encoding");
  };
}

Handler Recovery() {
  return [](HttpContext& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      std::ostringstream stack;
      stack << boost::stacktrace::stacktrace();
      log::Errorf("[Web API Server] API Internal Error: %s\n %s", std::string(e.what()),
                  log::Verbatim{stack.str()});
      // With nothing written yet, the client gets an empty 500 without a content type. Otherwise
      // the existing body stays and only the status changes.
      if (!c.Written()) {
        c.Respond(500, "", "");
        c.EraseResponseHeader("Content-Type");
      } else {
        c.Status(500);
      }
      c.Abort();
    }
  };
}

Handler Cors() {
  return [](HttpContext& c) {
    std::string origin = c.Header("Origin");
    // A request without an Origin, or from the console's own pages, needs no cross-origin headers.
    if (origin.empty() || SameHost(origin, c.Header("Host"))) {
      c.Next();
      return;
    }
    c.SetHeader("Access-Control-Allow-Origin", "*");
    // A browser's preflight is answered here and never reaches a route.
    if (c.Method() == "OPTIONS") {
      c.Respond(204, "", "");
      c.EraseResponseHeader("Content-Type");
      c.SetHeader("Access-Control-Allow-Origin", "*");
      c.SetHeader("Access-Control-Allow-Methods", "*");
      c.SetHeader("Access-Control-Allow-Headers", "*");
      // In seconds: the browser may reuse the preflight answer for 12 hours.
      c.SetHeader("Access-Control-Max-Age", "43200");
      c.Abort();
      return;
    }
    c.Next();
  };
}

namespace {

// An escape is in normal form only for a character that must stay escaped inside a segment
// (an NQN's ":" from a browser, say); an escaped letter, digit, "-", ".", "_", "~" or "/", a
// NUL or a malformed escape has another form or none.
bool EscapesAreNormal(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    // Two digits must follow. In "/a%4" the sign is at index 2 and the size is 4, so the escape is
    // cut short and refused.
    if (i + 2 >= path.size()) return false;
    int hi = ::tolvamgr::common::HexDigit(path[i + 1]);
    int lo = ::tolvamgr::common::HexDigit(path[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%3A" gives 3 * 16 + 10 = 58, a colon, which may stay escaped. "%41" gives 65, the letter A,
    // which has a plain form and is refused.
    char c = static_cast<char>(hi * 16 + lo);
    bool unreserved =
        std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
    // An escaped percent sign is refused too, since "%252e" would decode to "%2e", another escape.
    if (unreserved || c == '/' || c == '\\' || c == '\0' || c == '%') return false;
    i += 2;
  }
  return true;
}

}  // namespace

bool IsNormalPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path[0] != '/' || !EscapesAreNormal(path)) return false;
  if (path == "/") return true;
  size_t start = 1;
  // The test is <= so that a trailing slash is seen: for "/a/" start becomes 3, equal to the size,
  // and the empty segment found there is refused.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty segment, a trailing "/" included, would match a route's parameter as "".
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

Handler NormalPathOnly(Handler fallback) {
  return [fallback = std::move(fallback)](HttpContext& c) {
    if (IsNormalPath(c.URI())) {
      c.Next();
      return;
    }
    fallback(c);
    c.Abort();
  };
}

Handler ServiceCheck(webcommon::EngineStatus& status) {
  return [&status](HttpContext& c) {
    if (status.IsActive()) {
      c.Next();
      return;
    }
    c.JSON(500, "Please check tolvaserver is running");
    c.Abort();
  };
}

namespace {

// Shared by the drive and drive group checks, which differ only in the precheck type. An id that
// does not parse gives code 201 before the precheck is asked.
template <typename Precheck>
Handler ItemCheck(const Precheck& precheck) {
  return [&precheck](HttpContext& c) {
    auto [uuid, parseErr] = common::ParseUint64(c.Param("uuid"));
    if (parseErr) {
      respond::Error(c, 201, parseErr.Message());
      c.Abort();
      return;
    }
    auto [entity, err] = precheck.CheckSource(uuid, c.Method() == "GET");
    if (err) {
      // An error that carries its own status code keeps it; others get the general code.
      const auto* status = err.template As<common::StatusError>();
      respond::Error(c, status ? status->Code() : common::kGeneralErrorCode, err.Message());
      c.Abort();
      return;
    }
    c.Next();
  };
}

}  // namespace

Handler PdCheck(const usecases::PhysicalDrivePrecheck& precheck) {
  return ItemCheck(precheck);
}
Handler DgCheck(const usecases::DriveGroupPrecheck& precheck) {
  return ItemCheck(precheck);
}

}  // namespace tolvamgr::api::web
