/*
 * Issues and checks tokens for machines, and lets a list of authenticators answer for one token. A
 * token has to pass two checks, first its signature and then equality with the one string stored
 * for its user, so a new issue or a logout ends an earlier token although its signature still
 * verifies. Issue, parse and logout share the stored strings under one mutex.
 */
#include "mgr/api/common/auth/admin_auth.h"

#include "mgr/internal/log/logger.h"

namespace tolvamgr::api::auth {

AdminAuth::AdminAuth(UUIDProvider uuid, std::string secret, Clock& clock)
    : uuid_(std::move(uuid)), secret_(std::move(secret)), clock_(clock) {}

// The uuid is fetched at each call, so a changed uuid makes earlier tokens fail on their
// signature.
std::string AdminAuth::Key() const {
  return SigningKey(TokenKind::kAdmin, uuid_(), secret_);
}

common::Result<std::string> AdminAuth::Issue(uint64_t user_id) {
  std::lock_guard<std::mutex> lock(mu_);
  TimePoint now = clock_.Now();
  auto token = SignNewToken(user_id, now, Key());
  if (token.err) return token;
  userTokens_[user_id] = TokStrWithTime{token.value, now};
  return token;
}

common::Result<std::shared_ptr<AccessToken>> AdminAuth::ParseAccess(std::string_view token) {
  auto [id, err] = VerifiedUserId(token, Key());
  if (err) return {nullptr, err};
  std::lock_guard<std::mutex> lock(mu_);
  auto it = userTokens_.find(id);
  if (it == userTokens_.end() || !SameToken(it->second.tokStr, token)) {
    return {nullptr, ErrTokenInvalid};
  }
  // A token aged exactly the lifespan still passes. An expired entry stays stored, so the answer
  // remains "expired" until Issue or Logout.
  if (clock_.Now() - it->second.time > AdminTokenLifespan) return {nullptr, ErrSessionExpired};
  return {std::make_shared<AdminToken>(), common::Error()};
}

void AdminAuth::Logout(uint64_t user_id) {
  std::lock_guard<std::mutex> lock(mu_);
  userTokens_.erase(user_id);
}

AnyAuth::AnyAuth(std::vector<std::shared_ptr<Authenticator>> authenticators)
    : authenticators_(std::move(authenticators)) {
  if (authenticators_.empty()) log::Panicf("[API] AnyAuth needs at least one authenticator");
}

common::Result<std::shared_ptr<AccessToken>> AnyAuth::ParseAccess(std::string_view token) {
  common::Result<std::shared_ptr<AccessToken>> last;
  for (const auto& authenticator : authenticators_) {
    last = authenticator->ParseAccess(token);
    if (last.ok()) return last;
  }
  return last;
}

}  // namespace tolvamgr::api::auth
