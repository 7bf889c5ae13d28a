/*
 * Builds the HTML of an alert mail: formatContent turns an event into a list item, and
 * formatBodyString sets finished items under a heading. Text is escaped where it enters the
 * markup, so formatBodyString takes its lines as ready HTML and adds them unchanged.
 */
#include "mgr/internal/notification/mail_format.h"

#include <cctype>

#include "mgr/internal/common/numbers.h"

namespace tolvamgr::notification {
namespace {

std::string Upper(std::string_view text) {
  std::string out(text);
  // std::toupper is undefined for negative values other than EOF, which a plain char can hold for
  // a non-ASCII byte, hence the cast.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Reads the input once and never its own output, so "<" becomes "&lt;" and not "&amp;lt;".
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string formatContent(const common::Event& event) {
  // Escaping follows the rendering, so it covers the parameter values too.
  return "<li>[" + HtmlEscape(Upper(common::String(event.Severity))) + "][" +
         HtmlEscape(Upper(common::String(event.Category))) + "] " +
         HtmlEscape(common::Rprintf(event.Message, event.Params)) + "</li>";
}

std::string formatBodyString(std::string_view hostname, const std::vector<std::string>& lines) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  return "<h2>Alerts generated from [" + HtmlEscape(hostname) + "]:</h2><ul>" + joined + "</ul>";
}

}  // namespace tolvamgr::notification
