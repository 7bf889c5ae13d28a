/*
 * Checks the text-building steps of the mail code without a server: the choice of an
 * authentication mechanism and its responses, header encoding, address checks, the
 * quoted-printable body, the rendered message and the alert HTML. Short results are compared with
 * literal text, while long ones are walked piece by piece against the length limits.
 */
#include "mgr/internal/notification/mail_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mgr/internal/notification/mail_message.h"
#include "mgr/internal/notification/smtp_auth.h"

namespace tolvamgr::notification {
namespace {

TEST(AuthChoiceTest, FollowsTheOrderOfPreference) {
  struct Case {
    std::vector<std::string> offered;
    AuthMechanism chosen;
  };
  // The order of the offer has no effect: CRAM-MD5 beats PLAIN, PLAIN beats LOGIN, and lower-case
  // names match too.
  const Case cases[] = {
      {{"PLAIN", "LOGIN", "CRAM-MD5"}, AuthMechanism::kCramMd5},
      {{"cram-md5"}, AuthMechanism::kCramMd5},
      {{"LOGIN"}, AuthMechanism::kLogin},
      {{"LOGIN", "XOAUTH2"}, AuthMechanism::kLogin},
      {{"LOGIN", "PLAIN"}, AuthMechanism::kPlain},
      {{"PLAIN"}, AuthMechanism::kPlain},
      // Nothing the client knows: PLAIN is tried, and the server's answer says the rest.
      {{"XOAUTH2", "GSSAPI"}, AuthMechanism::kPlain},
      {{}, AuthMechanism::kPlain},
  };
  for (const Case& c : cases) {
    std::string list;
    for (const auto& m : c.offered) list += m + " ";
    EXPECT_EQ(ChooseAuth(c.offered), c.chosen) << list;
  }
}

TEST(AuthChoiceTest, ResponsesOfEachMechanism) {
  // The explicit length is needed because the literal starts with a NUL, where a plain C string
  // would end: 1 + 5 + 1 + 2 = 9 bytes.
  EXPECT_EQ(PlainResponse("alice", "pw"), std::string("\0alice\0pw", 9));
  // The example exchange of RFC 2195.
  EXPECT_EQ(
      CramMd5Response("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
      "tim b913a602c7eda7a495b4e6e7334d3890");
  std::string decoded;
  ASSERT_TRUE(Base64Decode(Base64Encode("ab"), &decoded));
  EXPECT_EQ(decoded, "ab");
  // Padded base64 comes in groups of four characters, so three are refused.
  EXPECT_FALSE(Base64Decode("abc", &decoded));
}

TEST(MailTextTest, HeadersOutsideAsciiAreEncodedWords) {
  EXPECT_EQ(EncodeHeaderValue("Test Mail from Tolva Server"), "Test Mail from Tolva Server");
  EXPECT_EQ(EncodeHeaderValue("Quorvex™"), "=?UTF-8?B?UXVvcnZleOKEog==?=");
  // A long subject splits into words of whole characters, each on its own folded line.
  std::string encoded = EncodeHeaderValue(kAlertSubject);
  // The subject is 56 bytes with the three-byte trademark sign, over the 45 that fit one word, so
  // at least one fold must appear.
  EXPECT_EQ(encoded.find('\n') == std::string::npos ? 0 : 1, 1);
  size_t start = 0;
  while (start < encoded.size()) {
    size_t end = encoded.find("\r\n ", start);
    std::string word = encoded.substr(start, end == std::string::npos ? end : end - start);
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u) << word;
    if (end == std::string::npos) break;
    // Steps over CR, LF and the space that marks a continuation line.
    start = end + 3;
  }
  // A line break in a value can never start a header line of its own.
  EXPECT_EQ(EncodeHeaderValue("a\r\nBcc: x@example.com").find("\r\nBcc"), std::string::npos);
}

TEST(MailTextTest, AddressesThatWouldBreakTheDialogueAreRefused) {
  for (const char* bad : {"", "a@example.com\r\n", "a@example.com\nRCPT TO:<b@example.com>",
                          "<a@example.com>", "a@example.com> SIZE=1"}) {
    // An Error converts to true when it holds a failure, so true means refused here and false
    // means accepted below.
    EXPECT_TRUE(ValidateAddress(bad)) << bad;
  }
  EXPECT_FALSE(ValidateAddress("ops.team+raid@example.com"));
}

TEST(MailTextTest, QuotedPrintableBody) {
  EXPECT_EQ(QuotedPrintable("a=b\n"), "a=3Db\r\n");
  // A space right before a line end is encoded, since mail transport may strip trailing blanks.
  EXPECT_EQ(QuotedPrintable("trailing \nx"), "trailing=20\r\nx");
  EXPECT_EQ(QuotedPrintable("™"), "=E2=84=A2");
  std::string long_line(200, 'x');
  std::string out = QuotedPrintable(long_line);
  size_t start = 0;
  // 200 characters split into 75, 75 and 50. The loop sees the first two lines, each 76 long with
  // its closing "="; the last has no CRLF and ends the search.
  for (size_t end; (end = out.find("\r\n", start)) != std::string::npos; start = end + 2) {
    EXPECT_LE(end - start, 76u);
    EXPECT_EQ(out[end - 1], '=');
  }
}

TEST(MailTextTest, RenderedMessageHoldsTheHeaders) {
  // Second 0 is the Unix epoch, which makes the expected Date line fixed.
  std::string text = RenderMessage(setMail("a@example.com", "b@example.com", "Hi", "<b>x</b>"), 0);
  EXPECT_NE(text.find("From: a@example.com\r\n"), std::string::npos);
  EXPECT_NE(text.find("To: b@example.com\r\n"), std::string::npos);
  EXPECT_NE(text.find("Subject: Hi\r\n"), std::string::npos);
  EXPECT_NE(text.find("Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"), std::string::npos);
  EXPECT_NE(text.find("Content-Type: text/html; charset=UTF-8\r\n"), std::string::npos);
  // The body has no line end of its own, so a soft break closes it and adds nothing to the decoded
  // text.
  EXPECT_NE(text.find("\r\n\r\n<b>x</b>=\r\n"), std::string::npos);
}

TEST(MailTextTest, AlertLinesAreRenderedAndEscaped) {
  common::Event event;
  event.Severity = common::ES_WARN;
  event.Category = common::EC_RAID;
  event.Message = "Drive Group (DG-${dg_id}) is ${state}";
  event.Params = {{"dg_id", "2"}, {"state", "<b>degraded</b> & \"slow\""}};
  EXPECT_EQ(formatContent(event),
            "<li>[WARNING][RAID] Drive Group (DG-2) is &lt;b&gt;degraded&lt;/b&gt; &amp; "
            "&#34;slow&#34;</li>");
  // The host name is escaped, while the lines, already HTML, pass through untouched.
  EXPECT_EQ(formatBodyString("host<1>", {"<li>a</li>", "<li>b</li>"}),
            "<h2>Alerts generated from [host&lt;1&gt;]:</h2><ul><li>a</li>\n<li>b</li></ul>");
}

}  // namespace
}  // namespace tolvamgr::notification
