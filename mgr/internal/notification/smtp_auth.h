// The login step of the SMTP dialogue: which of the server's mechanisms is used, and the
// answers each mechanism sends.
#ifndef TOLVA_MGR_INTERNAL_NOTIFICATION_SMTP_AUTH_H_
#define TOLVA_MGR_INTERNAL_NOTIFICATION_SMTP_AUTH_H_

#include <string>
#include <string_view>
#include <vector>

namespace tolvamgr::notification {

enum class AuthMechanism { kCramMd5, kLogin, kPlain };

// "CRAM-MD5", "LOGIN" or "PLAIN".
std::string_view MechanismName(AuthMechanism mechanism);

// CRAM-MD5 if the server offers it, LOGIN if it offers LOGIN and no PLAIN, and PLAIN in every
// other case. Names are matched ignoring case, which servers vary.
AuthMechanism ChooseAuth(const std::vector<std::string>& offered);

// The PLAIN answer before its base64 form: no authorisation id, NUL, user, NUL, password.
std::string PlainResponse(std::string_view user, std::string_view password);
// The CRAM-MD5 answer before its base64 form: the user, a blank and the lower-case hex
// HMAC-MD5 of the decoded challenge keyed with the password.
std::string CramMd5Response(std::string_view user, std::string_view password,
                            std::string_view challenge);

std::string Base64Encode(std::string_view bytes);
// False when `text` is no base64 (blanks are not allowed).
bool Base64Decode(std::string_view text, std::string* bytes);

}  // namespace tolvamgr::notification

#endif  // TOLVA_MGR_INTERNAL_NOTIFICATION_SMTP_AUTH_H_
