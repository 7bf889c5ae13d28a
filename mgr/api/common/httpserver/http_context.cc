/*
 * Splits the request target into a decoded path and query values and runs the handler chain.
 * Start() sets the chain and calls Next(), whose loop shares one index with the Next() calls that
 * handlers make inside it. A handler therefore runs no more than once per Start(), whether the one
 * before it called Next() or just returned.
 */
#include "mgr/api/common/httpserver/http_context.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "mgr/internal/common/hex.h"

namespace tolvamgr::api::httpserver {

namespace {

// Splits before decoding, so an escaped separator stays in its value: "a=1%262&b" gives a = "1&2"
// and b = "".
std::multimap<std::string, std::string> ParseQuery(std::string_view query) {
  std::multimap<std::string, std::string> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = PercentDecode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must be there: "%41" becomes 4 * 16 + 1 = 65, 'A', while "%4" is kept.
    if (c == '%' && i + 2 < text.size()) {
      int hi = ::tolvamgr::common::HexDigit(text[i + 1]);
      int lo = ::tolvamgr::common::HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

HttpContext::HttpContext(std::string_view target, std::string client_ip, services::Context ctx)
    : client_ip_(std::move(client_ip)), ctx_(std::move(ctx)) {
  size_t question = target.find('?');
  path_ = PercentDecode(target.substr(0, question), false);
  if (question != std::string_view::npos) query_ = ParseQuery(target.substr(question + 1));
}

std::string HttpContext::Query(const std::string& name) const {
  auto it = query_.find(name);
  return it == query_.end() ? std::string() : it->second;
}

bool HttpContext::HasQuery(const std::string& name) const {
  return query_.count(name) != 0;
}

std::string HttpContext::Param(const std::string& name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

void HttpContext::Start(const HandlerChain* chain, std::map<std::string, std::string> params,
                        std::string route) {
  chain_ = chain;
  params_ = std::move(params);
  route_ = std::move(route);
  // Next() counts up before it runs anything, so -1 makes handler 0 the first.
  index_ = -1;
  Next();
}

// With three handlers where the first calls Next(), the inner loop runs 1 and 2 and leaves the
// index at 3; the outer loop then finds nothing left.
void HttpContext::Next() {
  ++index_;
  while (chain_ != nullptr && index_ < static_cast<std::ptrdiff_t>(chain_->size()) && !aborted_) {
    (*chain_)[static_cast<size_t>(index_)](*this);
    ++index_;
  }
}

void HttpContext::JSON(unsigned status, const nlohmann::ordered_json& value) {
  Respond(status, "application/json; charset=utf-8", value.dump());
}

}  // namespace tolvamgr::api::httpserver
