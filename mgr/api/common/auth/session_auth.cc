/*
 * Holds one pair of access and refresh tokens per user and decides whether a presented token is
 * still the current one. The signature is checked first, under a key of its own for each kind,
 * then the stored string, then the age. The pairs and their mutex live in a state object that the
 * login timers also reach.
 */
#include "mgr/api/common/auth/session_auth.h"

namespace tolvamgr::api::auth {

SessionAuth::SessionAuth(UUIDProvider uuid, UserStore users, std::string secret, Clock& clock)
    : uuid_(std::move(uuid)),
      users_(std::move(users)),
      secret_(std::move(secret)),
      clock_(clock),
      state_(std::make_shared<State>()) {}

std::string SessionAuth::Key(TokenKind kind) const {
  return SigningKey(kind, uuid_(), secret_);
}

common::Result<std::pair<std::string, std::string>> SessionAuth::IssueTokenPair(uint64_t user_id) {
  std::lock_guard<std::mutex> lock(state_->mu);
  TimePoint now = clock_.Now();
  // Both tokens are signed before the pair is stored, so a signing error leaves an earlier pair in
  // force.
  auto access = SignNewToken(user_id, now, Key(TokenKind::kAccess));
  if (access.err) return {{}, access.err};
  auto refresh = SignNewToken(user_id, now, Key(TokenKind::kRefresh));
  if (refresh.err) return {{}, refresh.err};
  state_->pairs[user_id] = TokenPair{access.value, refresh.value, now, now};
  // The timer of a login removes whatever pair the user holds when it fires, also one that a
  // later login issued.
  std::weak_ptr<State> weak = state_;
  // The weak pointer makes a timer that outlives this object do nothing. AfterFunc takes the
  // clock's mutex while mu is held, so a clock must run callbacks with its own mutex released, or
  // the two locks could deadlock.
  clock_.AfterFunc(RefreshTokenLifespan, [weak, user_id] {
    if (auto state = weak.lock()) {
      std::lock_guard<std::mutex> timer_lock(state->mu);
      state->pairs.erase(user_id);
    }
  });
  return {{access.value, refresh.value}, common::Error()};
}

common::Result<std::shared_ptr<AccessToken>> SessionAuth::ParseAccess(std::string_view token) {
  auto [id, err] = VerifiedUserId(token, Key(TokenKind::kAccess));
  if (err) return {nullptr, err};
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->pairs.find(id);
  if (it == state_->pairs.end() || !SameToken(it->second.Access, token)) {
    return {nullptr, ErrTokenInvalid};
  }
  if (clock_.Now() - it->second.AccessTime > AccessTokenLifespan) {
    return {nullptr, ErrSessionExpired};
  }
  // Looked up at each parse, so the token carries the user as stored now. The mutex is held
  // meanwhile, so users_ must not call back into this object.
  auto [found, lookup_err] = users_(id);
  if (lookup_err) return {nullptr, lookup_err};
  return {std::make_shared<UserToken>(std::move(found)), common::Error()};
}

common::Result<std::string> SessionAuth::Refresh(std::string_view refresh_token) {
  auto [id, err] = VerifiedUserId(refresh_token, Key(TokenKind::kRefresh));
  if (err) return {{}, err};
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->pairs.find(id);
  if (it == state_->pairs.end() || !SameToken(it->second.Refresh, refresh_token)) {
    return {{}, ErrTokenInvalid};
  }
  TimePoint now = clock_.Now();
  if (now - it->second.RefreshTime > RefreshTokenLifespan) return {{}, ErrSessionExpired};
  auto access = SignNewToken(id, now, Key(TokenKind::kAccess));
  if (access.err) return {{}, access.err};
  it->second.Access = access.value;
  // RefreshTime keeps the login's time, so renewing does not prolong the login: an access token
  // renewed at 5h still ends with the pair at 6h.
  it->second.AccessTime = now;
  return {access.value, common::Error()};
}

void SessionAuth::Logout(uint64_t user_id) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Does nothing for a user without a pair. The login's timer stays pending.
  state_->pairs.erase(user_id);
}

}  // namespace tolvamgr::api::auth
