/*
 * Mails unsent events to the users who want them, once per tick of a timer. Each tick reads the
 * settings afresh and hands them to Execute, which fetches the events of a look-back window,
 * builds one sender for the cycle and goes through the users. An event is tagged as sent after a
 * mail holding it has gone out, and the tag is what keeps it out of later cycles. isFirst_ carries
 * over between cycles and picks the longer window until one read has succeeded.
 */
#include "mgr/internal/notification/notification_service.h"

#include <algorithm>
#include <boost/asio/ip/host_name.hpp>
#include <ctime>

#include "mgr/internal/log/logger.h"
#include "mgr/internal/services/task_group.h"

namespace tolvamgr::notification {
namespace {

// Uses the error_code form of host_name, so a failure comes back in the Result instead of as an
// exception that would leave the cycle.
common::Result<std::string> MachineHostname() {
  boost::system::error_code ec;
  std::string name = boost::asio::ip::host_name(ec);
  if (ec) return {{}, common::NewError(ec.message())};
  return {name, common::Error()};
}

uint64_t NowSeconds() {
  return static_cast<uint64_t>(std::time(nullptr));
}

}  // namespace

NotificationService::NotificationService(std::shared_ptr<SettingsStore> conf,
                                         std::shared_ptr<EventSource> events,
                                         std::shared_ptr<UserSource> users,
                                         SenderFactory createSender, NotificationTimings timings)
    : NotificationConf(std::move(conf)),
      eventManager_(std::move(events)),
      userManager_(std::move(users)),
      createSender_(std::move(createSender)),
      timings_(std::move(timings)) {
  // Fills in whatever the caller left empty, since calling an empty std::function throws. Tests
  // hand in a sender factory and a clock of their own.
  if (!createSender_) {
    createSender_ = [](const common::NotificationConf& settings) {
      return NewMailSender(settings);
    };
  }
  if (!timings_.now_seconds) timings_.now_seconds = NowSeconds;
  if (!timings_.hostname) timings_.hostname = MachineHostname;
  // Registered last, when the members that doRun reaches through this have their final values.
  Init("Notification", [this](const services::Context& ctx) { doRun(ctx); });
}

void NotificationService::doRun(const services::Context& ctx) {
  log::Infof("[Notification] Initializing thread");
  // The loop waits before it works, so the first cycle comes at the first tick and not at
  // start-up. WaitUntil returning true ends it. GetConf runs on each pass, so changed settings
  // apply from the next tick without a restart.
  services::Ticker ticker(timings_.interval);
  while (!ctx.WaitUntil(ticker.Next())) Execute(GetConf());
  log::Infof("[Notification] Shutdown succeessfully");
}

// The two special severities are turned away before the comparison, which could otherwise let them
// through by their numeric value. The threshold is inclusive: a user set to ES_ERR gets errors and
// whatever ranks above them, provided the category is listed.
bool NotificationService::Wanted(const MailUser& user, const common::Event& event) const {
  if (event.Severity == common::ES_UNKNOWN || event.Severity == common::ES_ALL) return false;
  if (std::find(user.Categories.begin(), user.Categories.end(), event.Category) ==
      user.Categories.end()) {
    return false;
  }
  return event.Severity >= user.Severity;
}

void NotificationService::Execute(const common::NotificationConf& settings) {
  if (!settings.On) return;
  log::Debugf("[Notification] loading notifications");
  uint64_t now = timings_.now_seconds();
  uint64_t lookBack = isFirst_ ? kFirstLookBackSeconds : kLookBackSeconds;
  // The values are unsigned, so a clock below the window would wrap to a huge number and match no
  // event: with now 1000 and a window of 3600 the result is 0, not 1000 - 3600.
  uint64_t since = now > lookBack ? now - lookBack : 0;
  auto [events, err] = eventManager_->GetEventsForSent(since);
  if (err) {
    // The first cycle stays the first until its read succeeds, so a failed read loses
    // nothing of the long look-back.
    log::Errorf("[Notification] Failed to get events from db: %s", err.Message());
    return;
  }
  // Cleared even if the read found nothing, because the long window has then been covered.
  isFirst_ = false;
  if (events.empty()) {
    log::Debugf("[Notification] Tolva Events are empty");
    return;
  }
  std::shared_ptr<MessageSender> sender = createSender_(settings);
  auto [hostname, host_err] = timings_.hostname();
  if (host_err) {
    log::Warnf("[Notification] failed to get hostname from operation system.");
    // The mail is still worth sending without the machine's name, so the cycle goes on with an
    // empty one.
    hostname.clear();
  }
  // All users are served from the one list read above. Tagging an event for one user therefore
  // does not hide it from the users who follow in the same cycle.
  for (const auto& [id, user] : userManager_->GetUsers()) {
    if (!user.On) continue;
    NotificationPayload payload{hostname, {}};
    for (const common::Event& event : events) {
      if (Wanted(user, event)) payload.Events.push_back(event);
    }
    if (payload.Events.empty()) continue;
    if (common::Error send_err = sender->Send(user, payload)) {
      log::Warnf("[Notification] failed to send mail: %s", send_err.Message());
      // The events of the failed mail are not tagged on behalf of this user. They are offered
      // again next cycle unless another user's mail tags them.
      continue;
    }
    // Tagging follows the send, so a stop between the two repeats a mail rather than losing an
    // alert.
    for (const common::Event& event : payload.Events) eventManager_->TagEventSent(event.Id);
  }
}

}  // namespace tolvamgr::notification
