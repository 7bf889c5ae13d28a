// Tokens the external API gives machines: one per user, good for 24 hours, and carrying every
// permission once accepted. AnyAuth tries several authenticators in turn.
#ifndef TOLVA_MGR_API_COMMON_AUTH_ADMIN_AUTH_H_
#define TOLVA_MGR_API_COMMON_AUTH_ADMIN_AUTH_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mgr/api/common/auth/tokens.h"

namespace tolvamgr::api::auth {

class AdminAuth : public Authenticator {
 public:
  AdminAuth(UUIDProvider uuid, std::string secret, Clock& clock = SystemClock());

  // Replaces the user's token; the signing error stores nothing.
  common::Result<std::string> Issue(uint64_t user_id);
  common::Result<std::shared_ptr<AccessToken>> ParseAccess(std::string_view token) override;
  void Logout(uint64_t user_id);

 private:
  struct TokStrWithTime {
    std::string tokStr;
    TimePoint time;
  };
  std::string Key() const;

  UUIDProvider uuid_;
  const std::string secret_;
  Clock& clock_;
  std::mutex mu_;
  std::map<uint64_t, TokStrWithTime> userTokens_;
};

// The first acceptance among the authenticators, in order; else the last one's refusal.
class AnyAuth : public Authenticator {
 public:
  // Not empty.
  explicit AnyAuth(std::vector<std::shared_ptr<Authenticator>> authenticators);
  common::Result<std::shared_ptr<AccessToken>> ParseAccess(std::string_view token) override;

 private:
  std::vector<std::shared_ptr<Authenticator>> authenticators_;
};

}  // namespace tolvamgr::api::auth

#endif  // TOLVA_MGR_API_COMMON_AUTH_ADMIN_AUTH_H_
