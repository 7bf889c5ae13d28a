// The web API's browser sessions. Logging in gives the user a new pair of tokens, access for
// 1 hour and refresh for 6 hours, and drops the previous pair; for 6 hours the refresh
// token can be traded for fresh access tokens. The pair is forgotten on logout or when the
// 6-hour timer of any of the user's logins fires. Only this object knows the sessions, so a
// new one (the web server's next run) rejects every token of the old one.
#ifndef TOLVA_MGR_API_COMMON_AUTH_SESSION_AUTH_H_
#define TOLVA_MGR_API_COMMON_AUTH_SESSION_AUTH_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "mgr/api/common/auth/tokens.h"

namespace tolvamgr::api::auth {

class SessionAuth : public Authenticator {
 public:
  // `secret` is the installation's token secret (LoadOrCreateTokenSecret).
  SessionAuth(UUIDProvider uuid, UserStore users, std::string secret, Clock& clock = SystemClock());

  // Both texts, or the signing error (nothing stored then).
  common::Result<std::pair<std::string, std::string>> IssueTokenPair(uint64_t user_id);
  // A UserToken for the current access token of a stored user within its hour.
  common::Result<std::shared_ptr<AccessToken>> ParseAccess(std::string_view token) override;
  // A new access token for the current refresh token within its 6 hours.
  common::Result<std::string> Refresh(std::string_view refresh_token);
  void Logout(uint64_t user_id);

 private:
  struct TokenPair {
    std::string Access;
    std::string Refresh;
    TimePoint AccessTime;
    TimePoint RefreshTime;
  };
  // Shared with the expiry timers, which may fire after this object is gone.
  struct State {
    std::mutex mu;
    std::map<uint64_t, TokenPair> pairs;
  };

  std::string Key(TokenKind kind) const;

  UUIDProvider uuid_;
  UserStore users_;
  const std::string secret_;
  Clock& clock_;
  std::shared_ptr<State> state_;
};

}  // namespace tolvamgr::api::auth

#endif  // TOLVA_MGR_API_COMMON_AUTH_SESSION_AUTH_H_
