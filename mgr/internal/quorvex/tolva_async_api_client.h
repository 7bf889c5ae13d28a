// The engine's push side: a stream that names the kinds of resources that changed, and one call
// that answers every managed resource at once. Its errors are the transport's, unconverted.
#ifndef TOLVA_MGR_INTERNAL_QUORVEX_TOLVA_ASYNC_API_CLIENT_H_
#define TOLVA_MGR_INTERNAL_QUORVEX_TOLVA_ASYNC_API_CLIENT_H_

#include <functional>
#include <memory>
#include <vector>

#include "mgr/internal/common/enums.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/extension/chan/chan.h"
#include "mgr/internal/quorvex/managed_resources.h"
#include "mgr/internal/services/context.h"

namespace tolvamgr::quorvex {

// The kinds one stream message named, in received order, repeats kept.
using ResourceTypeList = std::vector<common::ResourceType>;
using ResourceTypeQueue = chan::Chan<ResourceTypeList>;

// How many lists wait for the consumer before the receiving task waits for room.
inline constexpr size_t kResourceTypeQueueSize = 10;

// Starts the receiving task under the given token and answers its queue at once. The task is
// the queue's only writer and closes it when the stream or the token ends.
using StreamReceiver =
    std::function<std::shared_ptr<ResourceTypeQueue>(const services::Context& ctx)>;

class TolvaAsyncAPIClient {
 public:
  virtual ~TolvaAsyncAPIClient() = default;

  // Opens the change stream under `ctx`; no receiver when it cannot be opened.
  virtual common::Result<StreamReceiver> ListenResourceChange(const services::Context& ctx) = 0;
  virtual common::Result<ManagedResources> GetManagedResources(const services::Context& ctx) = 0;
};

}  // namespace tolvamgr::quorvex

#endif  // TOLVA_MGR_INTERNAL_QUORVEX_TOLVA_ASYNC_API_CLIENT_H_
