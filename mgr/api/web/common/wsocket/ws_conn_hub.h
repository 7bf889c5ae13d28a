// The websocket hub: the one listener of the in-process notifier that pushes every
// notification to every connected browser. The notifier drops contents onto its receive queue
// (5 places; the excess of a burst is lost, the notifier never waits); one loop (Sync) turns
// each into a {"type", "data"} message and writes it to a snapshot of the peers, outside the
// peer lock, so a slow browser never holds up AddPeer. A peer is dropped at its fourth write
// failure in a row. The hub lives for the whole process; the web server runs one Sync per
// run of its own and stops it with Stop.
#ifndef TOLVA_MGR_API_WEB_COMMON_WSOCKET_WS_CONN_HUB_H_
#define TOLVA_MGR_API_WEB_COMMON_WSOCKET_WS_CONN_HUB_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "mgr/api/common/httpserver/websocket_conn.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/notifier/notifier.h"

namespace tolvamgr::api::web::wsocket {

// The connection as the hub uses it. ReadJSON is never called by the hub.
class WsConn {
 public:
  virtual ~WsConn() = default;
  virtual common::Error Close() = 0;
  virtual common::Error ReadJSON(nlohmann::ordered_json& value) = 0;
  // One text message holding the value's JSON encoding.
  virtual common::Error WriteJSON(const nlohmann::ordered_json& value) = 0;
};

// A WsConn over an accepted websocket of the HTTPS frame (writes time out there).
std::shared_ptr<WsConn> NewWsConn(std::shared_ptr<httpserver::WebSocketConn> conn);

// What the browsers receive.
struct NotifyPayload {
  std::string Type;
  nlohmann::ordered_json Data;
  nlohmann::ordered_json ToJSON() const { return {{"type", Type}, {"data", Data}}; }
};

class WsPeer {
 public:
  explicit WsPeer(std::shared_ptr<WsConn> peer, uint32_t retryNum = 0)
      : peer_(std::move(peer)), retryNum_(retryNum) {}
  // A failure is counted and kept quiet up to the third in a row; the fourth closes the
  // connection and answers "too many failures, close the connection.". A success resets it.
  common::Error WriteJson(const nlohmann::ordered_json& value);
  bool IsAlive() const { return retryNum_.load() < 3; }
  uint32_t RetryNum() const { return retryNum_.load(); }

 private:
  std::shared_ptr<WsConn> peer_;
  std::atomic<uint32_t> retryNum_;
};

class WsConnHub : public notifier::Listener {
 public:
  static constexpr size_t kReceiveCapacity = 5;

  // The process-wide hub, made on the first call (from any number of threads).
  static std::shared_ptr<WsConnHub> Get();
  // A hub of its own, for tests.
  WsConnHub();

  std::shared_ptr<notifier::ContentChan> ReceiveChan() override { return receiveChan_; }
  void AddPeer(std::shared_ptr<WsPeer> peer);
  void RemovePeer(const std::shared_ptr<WsPeer>& peer);
  size_t PeerCount() const;
  // Handles contents until a stop signal is taken; contents still queued then stay for the
  // next run.
  void Sync();
  // Leaves one stop signal, waiting while an earlier one has not been taken yet.
  void Stop();

 private:
  using HandleFunc = std::function<void(WsConnHub&, const notifier::NotifyContent&)>;

  void handleContent(const notifier::NotifyContent& content);
  void handleResourceChange(const notifier::NotifyContent& content);
  void handleNewEvent(const notifier::NotifyContent& content);
  void handleResourceUnmark(const notifier::NotifyContent& content);
  void broadcast(const NotifyPayload& message);

  std::shared_ptr<notifier::ContentChan> receiveChan_;
  // The stop queue of one place: a pending signal, and the source that wakes the loop's wait
  // on the receive queue.
  std::mutex stopMu_;
  std::condition_variable stopTaken_;
  bool stopPending_ = false;
  std::stop_source stopSource_;

  mutable std::shared_mutex mu_;
  std::set<std::shared_ptr<WsPeer>> listeners_;
  const std::map<common::NotifyType, HandleFunc> notifyTypeMap_;
};

}  // namespace tolvamgr::api::web::wsocket

#endif  // TOLVA_MGR_API_WEB_COMMON_WSOCKET_WS_CONN_HUB_H_
