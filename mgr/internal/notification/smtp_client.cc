/*
 * Delivers one mail over a fresh SMTP connection, running one asynchronous operation at a time so
 * that the dialogue reads as straight-line code. SendMail checks the addresses and starts a
 * Session, whose Send goes through TLS setup, connect, greeting, EHLO, optional STARTTLS and
 * login, then envelope and text. Every network step runs inside Await, which enforces its
 * deadline. The tls_ flag decides whether reads and writes use the TLS stream or the socket
 * beneath it, and extensions_ holds what the latest EHLO announced. An error from any step but
 * QUIT ends the dialogue.
 */
#include "mgr/internal/notification/smtp_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <ctime>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "mgr/internal/notification/smtp_auth.h"

namespace tolvamgr::notification {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using common::Error;
using common::NewError;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The name the client gives in EHLO: the mail's own headers say who sends it.
constexpr char kLocalName[] = "localhost";
// A reply line longer than this ends the dialogue rather than growing the buffer.
constexpr size_t kMaxReplyBytes = 64 * 1024;

struct Reply {
  int code = 0;
  std::vector<std::string> lines;
  // "<code> <lines joined by LF>", the error text of an unexpected reply.
  std::string Text() const {
    std::string out = std::to_string(code) + " ";
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
  }
};

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Lines that begin with "." get another one, so none ends DATA early; the text ends in CRLF.
std::string DotStuffed(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool line_start = true;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a dot that opens a line is doubled: ".a\r\nb.c" becomes "..a\r\nb.c\r\n".
    if (line_start && text[i] == '.') out.push_back('.');
    out.push_back(text[i]);
    line_start = text[i] == '\n';
  }
  // Send appends ".\r\n" directly, so without this CRLF the end marker would be glued to the last
  // line and the server would keep waiting for it.
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

// Serves a single Send: tls_ is not set back to false, and the socket is not reopened for a second
// mail.
class Session {
 public:
  explicit Session(const SmtpDialer& dialer)
      : dialer_(dialer),
        tlsContext_(asio::ssl::context::tls_client),
        resolver_(io_),
        in_(kMaxReplyBytes) {}

  Error Send(const MailMessage& mail) {
    if (Error err = PrepareTls()) return err;
    // The session object copies the context's verification settings when it is made, so it
    // is made only once they are all set.
    stream_.emplace(io_, tlsContext_);
    // Await closes the socket through stream_ on a timeout, so the stream must exist before the
    // first operation runs.
    if (Error err = Connect()) return err;
    if (dialer_.port == kImplicitTlsPort) {
      if (Error err = Handshake()) return err;
    }
    Reply reply;
    if (Error err = Expect(&reply, 220)) return err;
    if (Error err = Hello()) return err;
    if (!tls_ && extensions_.count("STARTTLS")) {
      if (Error err = Command("STARTTLS", {220}, &reply)) return err;
      // Whatever the server sent in the clear after its answer is dropped: only what comes
      // inside the session counts.
      in_.consume(in_.size());
      if (Error err = Handshake()) return err;
      // What the server announced in the clear is void after the upgrade, so the extensions, AUTH
      // among them, are asked for again.
      if (Error err = Hello()) return err;
    }
    if (!dialer_.username.empty() && extensions_.count("AUTH")) {
      if (!tls_) return NewError("unencrypted connection");
      if (Error err = Login()) return err;
    }
    if (Error err = Command("MAIL FROM:<" + mail.From + ">", {250}, &reply)) return err;
    if (Error err = Command("RCPT TO:<" + mail.To + ">", {250, 251}, &reply)) return err;
    if (Error err = Command("DATA", {354}, &reply)) return err;
    std::string data = DotStuffed(RenderMessage(mail, std::time(nullptr))) + ".\r\n";
    if (Error err = Write(data)) return err;
    if (Error err = Expect(&reply, 250)) return err;
    // The mail is accepted; a failing goodbye changes nothing.
    Command("QUIT", {221}, &reply);
    return Error();
  }

 private:
  using Finish = std::function<void(const error_code&)>;

  // Runs one asynchronous operation to its end or until `deadline`; a late one is cancelled
  // by closing the socket.
  Error Await(const std::function<void(Finish)>& start, Clock::time_point deadline,
              const std::string& what) {
    // The callback writes to these locals by reference, so Await may not return while the
    // operation is pending.
    bool done = false;
    error_code result;
    start([&](const error_code& ec) {
      done = true;
      result = ec;
    });
    // The previous run left the context stopped when it ran out of work, and a stopped context
    // runs no handlers until it is restarted.
    io_.restart();
    io_.run_until(deadline);
    if (!done) {
      error_code ignored;
      resolver_.cancel();
      stream_->lowest_layer().close(ignored);
      io_.restart();
      // Cancelled operations still call their handlers. Running until none is left keeps them from
      // touching `done`, `result` and the caller's captured variables after those are gone.
      io_.run();
      return NewError(what + ": i/o timeout");
    }
    if (result) return NewError(what + ": " + result.message());
    return Error();
  }

  Clock::time_point IoDeadline() const { return Clock::now() + dialer_.options.io_timeout; }

  Error PrepareTls() {
    error_code ec;
    if (dialer_.options.ca_file.empty()) {
      tlsContext_.set_default_verify_paths(ec);
    } else {
      // A given file is used instead of the system's store, so a server with a publicly issued
      // certificate fails unless its root is in the file.
      tlsContext_.load_verify_file(dialer_.options.ca_file, ec);
    }
    if (ec) return NewError("tls: cannot load the trusted certificates: " + ec.message());
    SSL_CTX_set_min_proto_version(tlsContext_.native_handle(), TLS1_2_VERSION);
    tlsContext_.set_verify_mode(asio::ssl::verify_peer);
    return Error();
  }

  Error Connect() {
    const std::string where = dialer_.host + ":" + std::to_string(dialer_.port);
    // One deadline covers both steps: with the default 10 seconds, a lookup that takes 4 leaves 6
    // for the connect, however many endpoints it tries.
    const Clock::time_point deadline = Clock::now() + dialer_.options.connect_timeout;
    tcp::resolver::results_type endpoints;
    Error err = Await(
        [&](Finish finish) {
          resolver_.async_resolve(dialer_.host, std::to_string(dialer_.port),
                                  [&, finish](const error_code& ec, tcp::resolver::results_type r) {
                                    endpoints = std::move(r);
                                    finish(ec);
                                  });
        },
        deadline, "dial tcp " + where);
    if (err) return err;
    return Await(
        [&](Finish finish) {
          asio::async_connect(stream_->lowest_layer(), endpoints,
                              [finish](const error_code& ec, const tcp::endpoint&) { finish(ec); });
        },
        deadline, "dial tcp " + where);
  }

  Error Handshake() {
    SSL* ssl = stream_->native_handle();
    // The expected name has to be set before the handshake, since the certificate is verified
    // during it.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    error_code not_ip;
    asio::ip::make_address(dialer_.host, not_ip);
    // An IP literal is matched against the certificate's IP entries and sends no server name, as
    // SNI carries only DNS names. A DNS name is sent, so that a server with several certificates
    // can pick the right one.
    if (!not_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, dialer_.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, dialer_.host.c_str());
      // Refuses a wildcard that is only part of a label, such as "ma*.example.com";
      // "*.example.com" still matches "mail.example.com".
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, dialer_.host.c_str(), 0);
    }
    Error err = Await(
        [&](Finish finish) {
          stream_->async_handshake(asio::ssl::stream_base::client,
                                   [finish](const error_code& ec) { finish(ec); });
        },
        IoDeadline(), "tls");
    if (err) {
      // The handshake's own error is general; the verify result names the cause, such as an
      // expired certificate, so it is preferred when set.
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        return NewError(std::string("tls: certificate verify failed: ") +
                        X509_verify_cert_error_string(verify));
      }
      return err;
    }
    // Set only after success: Write and ReadLine switch to the TLS stream on this flag, and Send
    // permits a login by it.
    tls_ = true;
    return Error();
  }

  Error Write(const std::string& text) {
    return Await(
        [&](Finish finish) {
          auto done = [finish](const error_code& ec, size_t) { finish(ec); };
          if (tls_) {
            asio::async_write(*stream_, asio::buffer(text), done);
          } else {
            asio::async_write(stream_->next_layer(), asio::buffer(text), done);
          }
        },
        IoDeadline(), "write");
  }

  Error ReadLine(std::string* line) {
    Error err = Await(
        [&](Finish finish) {
          auto done = [finish](const error_code& ec, size_t) { finish(ec); };
          if (tls_) {
            asio::async_read_until(*stream_, in_, "\r\n", done);
          } else {
            asio::async_read_until(stream_->next_layer(), in_, "\r\n", done);
          }
        },
        IoDeadline(), "read");
    if (err) return err;
    // async_read_until may take in more than one line. The surplus stays in in_, where the next
    // call looks before it reads from the network.
    std::istream text(&in_);
    std::getline(text, *line);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return Error();
  }

  // One reply, possibly of several lines ("250-..." up to "250 ...").
  Error ReadReply(Reply* reply) {
    reply->lines.clear();
    for (;;) {
      std::string line;
      if (Error err = ReadLine(&line)) return err;
      auto digit = [](char c) { return c >= '0' && c <= '9'; };
      if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, digit) ||
          (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
        return NewError("short response: " + line);
      }
      int code = std::stoi(line.substr(0, 3));
      // All lines of one reply must carry the same code: "250-A" followed by "550 B" is an error.
      if (!reply->lines.empty() && code != reply->code) {
        return NewError("short response: " + line);
      }
      reply->code = code;
      // "250-SIZE 1000" is stored as "SIZE 1000". A bare "250" stores an empty string, so a
      // complete reply has at least one line.
      reply->lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
      if (line.size() == 3 || line[3] == ' ') return Error();
    }
  }

  Error Expect(Reply* reply, int code) {
    if (Error err = ReadReply(reply)) return err;
    if (reply->code != code) return NewError(reply->Text());
    return Error();
  }

  // `line` comes without its CRLF. `reply` is filled even when its code is not among `codes`,
  // which lets Hello look at a refusal.
  Error Command(const std::string& line, std::initializer_list<int> codes, Reply* reply) {
    if (Error err = Write(line + "\r\n")) return err;
    if (Error err = ReadReply(reply)) return err;
    if (std::find(codes.begin(), codes.end(), reply->code) == codes.end()) {
      return NewError(reply->Text());
    }
    return Error();
  }

  // EHLO, or HELO for a server that knows no extensions.
  Error Hello() {
    // Nothing from an earlier EHLO may survive. After the HELO fallback the map stays empty, so
    // Send neither upgrades nor logs in.
    extensions_.clear();
    Reply reply;
    if (Error err = Command(std::string("EHLO ") + kLocalName, {250}, &reply)) {
      // Code 0 means that no reply line was parsed, so there is no refusal that HELO could answer.
      if (reply.code == 0) return err;
      return Command(std::string("HELO ") + kLocalName, {250}, &reply);
    }
    for (size_t i = 1; i < reply.lines.size(); ++i) {
      const std::string& line = reply.lines[i];
      size_t blank = line.find(' ');
      extensions_[Upper(line.substr(0, blank))] =
          blank == std::string::npos ? std::string() : line.substr(blank + 1);
    }
    return Error();
  }

  std::vector<std::string> OfferedMechanisms() const {
    std::vector<std::string> out;
    // at() throws when AUTH is absent; Send checks for it before it calls Login.
    std::istringstream words(extensions_.at("AUTH"));
    for (std::string word; words >> word;) out.push_back(word);
    return out;
  }

  // The decoded text of a 334 challenge.
  Error Challenge(const Reply& reply, std::string* decoded) {
    std::string text = reply.lines.empty() ? std::string() : reply.lines.front();
    if (!Base64Decode(text, decoded)) return NewError("malformed challenge: " + text);
    return Error();
  }

  Error Login() {
    const std::string& user = dialer_.username;
    const std::string& password = dialer_.password;
    AuthMechanism mechanism = ChooseAuth(OfferedMechanisms());
    Reply reply;
    switch (mechanism) {
      case AuthMechanism::kPlain:
        // PLAIN sends its answer along with the command, so 235 is the first reply expected; the
        // other two mechanisms wait for a 334 first.
        return Command("AUTH PLAIN " + Base64Encode(PlainResponse(user, password)), {235}, &reply);
      case AuthMechanism::kLogin:
        if (Error err = Command("AUTH LOGIN", {334}, &reply)) return err;
        if (Error err = Command(Base64Encode(user), {334}, &reply)) return err;
        return Command(Base64Encode(password), {235}, &reply);
      case AuthMechanism::kCramMd5: {
        if (Error err = Command("AUTH CRAM-MD5", {334}, &reply)) return err;
        std::string challenge;
        if (Error err = Challenge(reply, &challenge)) return err;
        return Command(Base64Encode(CramMd5Response(user, password, challenge)), {235}, &reply);
      }
    }
    return Error();
  }

  const SmtpDialer& dialer_;
  // Declared before stream_ and resolver_, so that it is destroyed after the objects that use it.
  asio::io_context io_;
  asio::ssl::context tlsContext_;
  std::optional<asio::ssl::stream<tcp::socket>> stream_;
  tcp::resolver resolver_;
  asio::streambuf in_;
  bool tls_ = false;
  std::map<std::string, std::string> extensions_;
};

}  // namespace

Error SendMail(const SmtpDialer& dialer, const MailMessage& mail) {
  // Checked before any connection is made, because Send puts both addresses unchanged between the
  // angle brackets of its commands.
  if (Error err = ValidateAddress(mail.From)) return err;
  if (Error err = ValidateAddress(mail.To)) return err;
  Session session(dialer);
  return session.Send(mail);
}

}  // namespace tolvamgr::notification
