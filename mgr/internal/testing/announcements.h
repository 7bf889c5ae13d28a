// Tests only: what the notifier announced of the resources, as "pd" for a change of that kind
// (a busy mark among them) and "-pd:17" for the unmark of uuid 17, in order.
#ifndef TOLVA_MGR_INTERNAL_TESTING_ANNOUNCEMENTS_H_
#define TOLVA_MGR_INTERNAL_TESTING_ANNOUNCEMENTS_H_

#include <any>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/records.h"
#include "mgr/internal/notifier/notifier.h"
#include "mgr/internal/testing/queue_listener.h"

namespace tolvamgr::testing {

class Announcements {
 public:
  Announcements() : notifier_(notifier::NewNotifier()) {
    notifier_->Listen(forward_, {common::NT_RESOURCE_CHANGED, common::NT_RESOURCE_UNMARKED});
  }
  notifier::Notifier& Notifier() { return *notifier_; }

  // The next `n` announcements, waiting for them up to `patience`; fewer when they do not come.
  std::vector<std::string> Next(
      size_t n, std::chrono::steady_clock::duration patience = std::chrono::seconds(10)) {
    std::vector<std::string> seen;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (seen.size() < n) {
      auto content = queue_->Get({}, deadline);
      if (!content) break;
      seen.push_back(Text(**content));
    }
    return seen;
  }
  // What has come so far, without waiting.
  std::vector<std::string> Drain() {
    std::vector<std::string> seen;
    while (auto content = queue_->TryGet()) seen.push_back(Text(**content));
    return seen;
  }

 private:
  static std::string Text(const notifier::NotifyContent& content) {
    if (content.Type == common::NT_RESOURCE_CHANGED) {
      return std::string(common::String(std::any_cast<common::ResourceType>(content.Data)));
    }
    auto data = std::any_cast<common::ResourceUnmarkedData>(content.Data);
    return "-" + std::string(common::String(data.Type)) + ":" + data.Uuid;
  }
  std::shared_ptr<notifier::ContentChan> queue_ = std::make_shared<notifier::ContentChan>(10000);
  std::shared_ptr<::tolvamgr::testing::QueueListener> forward_ =
      std::make_shared<::tolvamgr::testing::QueueListener>(queue_);
  std::unique_ptr<notifier::Notifier> notifier_;
};

}  // namespace tolvamgr::testing

#endif  // TOLVA_MGR_INTERNAL_TESTING_ANNOUNCEMENTS_H_
