// The two checks applied wherever an e-mail address or a new password is accepted, before
// anything is stored. They answer yes or no; each caller words its own refusal. Safe from any
// thread.
#ifndef TOLVA_MGR_API_WEB_COMMON_VALIDATORS_VALIDATORS_H_
#define TOLVA_MGR_API_WEB_COMMON_VALIDATORS_VALIDATORS_H_

#include <string_view>

namespace tolvamgr::api::web::validators {

// A local part of at most 64 bytes, a domain of at most 255 with labels of at most 63, and
// the address pattern (dot-atom local part, a domain ending in a top-level label of two or
// more characters that starts with a letter).
bool EmailValid(std::string_view email);

// 8 to 64 bytes; every character a Unicode letter, a Unicode decimal digit or one of the 30
// specials !@#$%^&*()_+-=[]{}|;:,.<>?/\"' (bytes that are no UTF-8 count as U+FFFD, which
// is none of these); at least one letter and one digit.
bool PasswordValid(std::string_view password);

}  // namespace tolvamgr::api::web::validators

#endif  // TOLVA_MGR_API_WEB_COMMON_VALIDATORS_VALIDATORS_H_
