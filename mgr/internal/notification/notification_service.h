// The mail service. Every 30 seconds it gathers the events not sent yet, sends each user who
// asked for alerts a single mail with the ones that fit that user's choices, and flags those
// that went out as sent. It hangs off the service tree's root, so it runs with or without the
// engine.
//
// Built at start-up over the configuration store, the database's events and the accounts:
//   NotificationService(std::make_shared<StoreSettings<mgrconfig::MGRConfig>>(mgrConfig),
//                       std::make_shared<DBMailEvents>(*database),
//                       std::make_shared<ManagedUsers<user::UserManager>>(userManager));
#ifndef TOLVA_MGR_INTERNAL_NOTIFICATION_NOTIFICATION_SERVICE_H_
#define TOLVA_MGR_INTERNAL_NOTIFICATION_NOTIFICATION_SERVICE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/notification/mail_sender.h"
#include "mgr/internal/notification/mail_views.h"
#include "mgr/internal/notification/notification_conf.h"
#include "mgr/internal/services/context.h"
#include "mgr/internal/services/service_base.h"

namespace tolvamgr::notification {

// How far back the first cycle with mails on (after each start of the process) and every
// later cycle look for unsent events.
inline constexpr uint64_t kFirstLookBackSeconds = 30 * 24 * 3600;
inline constexpr uint64_t kLookBackSeconds = 3600;

using SenderFactory =
    std::function<std::shared_ptr<MessageSender>(const common::NotificationConf&)>;

// The service's clock, host name and cycle period; tests set their own.
struct NotificationTimings {
  std::function<uint64_t()> now_seconds;                  // Unix seconds
  std::function<common::Result<std::string>()> hostname;  // the machine's name
  std::chrono::steady_clock::duration interval = std::chrono::seconds(30);
};

class NotificationService : public services::ServiceBase, public NotificationConf {
 public:
  NotificationService(std::shared_ptr<SettingsStore> conf, std::shared_ptr<EventSource> events,
                      std::shared_ptr<UserSource> users, SenderFactory createSender = nullptr,
                      NotificationTimings timings = {});

  // One cycle with the given settings (nothing when mails are off). A failed event read is
  // logged and the cycle skipped; the next cycle tries again with the same look-back.
  void Execute(const common::NotificationConf& settings);

 private:
  void doRun(const services::Context& ctx);
  bool Wanted(const MailUser& user, const common::Event& event) const;

  std::shared_ptr<EventSource> eventManager_;
  std::shared_ptr<UserSource> userManager_;
  SenderFactory createSender_;
  NotificationTimings timings_;
  bool isFirst_ = true;
};

}  // namespace tolvamgr::notification

#endif  // TOLVA_MGR_INTERNAL_NOTIFICATION_NOTIFICATION_SERVICE_H_
