#include "mgr/internal/notification/mail_message.h"

#include <ctime>
#include <utility>

#include "mgr/internal/notification/smtp_auth.h"

namespace tolvamgr::notification {
namespace {

bool IsAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Bytes of the UTF-8 sequence that starts with `lead` (1 for a stray continuation byte, so a
// malformed text still advances).
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

MailMessage setMail(std::string sender, std::string receiver, std::string subject,
                    std::string body) {
  return MailMessage{std::move(sender), std::move(receiver), std::move(subject), std::move(body)};
}

common::Error ValidateAddress(std::string_view address) {
  bool bad = address.empty();
  for (char c : address) {
    if (c == '\r' || c == '\n' || c == '<' || c == '>' || c == '\0') bad = true;
  }
  if (bad) return common::Errorf("invalid mail address: %q", std::string(address));
  return common::Error();
}

std::string EncodeHeaderValue(std::string_view value) {
  bool plain = IsAscii(value);
  for (char c : value) {
    if (c == '\r' || c == '\n') plain = false;
  }
  if (plain) return std::string(value);
  // "=?UTF-8?B?" + base64 + "?=" within 75 characters leaves 63 for base64: 45 bytes. A
  // word never splits a character, so each decodes on its own.
  constexpr size_t kMaxBytes = 45;
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    size_t end = i;
    while (end < value.size()) {
      size_t next = end + SequenceLength(static_cast<unsigned char>(value[end]));
      if (next > value.size()) next = value.size();
      if (next - i > kMaxBytes) break;
      end = next;
    }
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64Encode(value.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string QuotedPrintable(std::string_view body) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t column = 0;
  auto put = [&](std::string_view piece) {
    // A soft break keeps every line within 76 characters, its "=" included.
    if (column + piece.size() > 75) {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  };
  for (size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "\r\n";
      column = 0;
      continue;
    }
    bool at_line_end = i + 1 == body.size() || body[i + 1] == '\n' ||
                       (body[i + 1] == '\r' && i + 2 < body.size() && body[i + 2] == '\n');
    bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_line_end);
    if (literal) {
      char one[1] = {static_cast<char>(c)};
      put(std::string_view(one, 1));
    } else {
      char three[3] = {'=', kHex[c >> 4], kHex[c & 0xf]};
      put(std::string_view(three, 3));
    }
  }
  return out;
}

std::string RenderMessage(const MailMessage& mail, int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char date[64];
  std::strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S +0000", &utc);
  std::string out;
  out += "MIME-Version: 1.0\r\n";
  out += "Date: " + std::string(date) + "\r\n";
  out += "From: " + mail.From + "\r\n";
  out += "To: " + mail.To + "\r\n";
  out += "Subject: " + EncodeHeaderValue(mail.Subject) + "\r\n";
  out += "Content-Type: text/html; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += "\r\n";
  out += QuotedPrintable(mail.HtmlBody);
  // The line end that DATA's closing line needs is a soft break here, so the body reads back
  // exactly as it was written.
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "=\r\n";
  return out;
}

}  // namespace tolvamgr::notification
