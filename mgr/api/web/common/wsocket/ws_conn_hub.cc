/*
 * Passes the manager's notifications on to browsers over websockets. One thread runs Sync, which
 * takes content from the receive channel, turns it into a JSON payload by its type and writes it
 * to every connected peer. Peers join and leave from other threads under a shared mutex, while a
 * separate mutex guards the stop handshake between Stop and Sync. A peer whose writes keep failing
 * is closed and dropped during a broadcast.
 */
#include "mgr/api/web/common/wsocket/ws_conn_hub.h"

#include <unicode/unistr.h>

#include <vector>

#include "mgr/internal/log/logger.h"

namespace tolvamgr::api::web::wsocket {

namespace {

// Adapts the server's websocket to the interface the hub writes to. Traffic goes one way: reading
// returns an error without touching the connection.
class BeastWsConn : public WsConn {
 public:
  explicit BeastWsConn(std::shared_ptr<httpserver::WebSocketConn> conn) : conn_(std::move(conn)) {}
  common::Error Close() override { return conn_->Close(); }
  common::Error ReadJSON(nlohmann::ordered_json&) override {
    return common::NewError("websocket: reading is not supported");
  }
  common::Error WriteJSON(const nlohmann::ordered_json& value) override {
    return conn_->WriteText(value.dump());
  }

 private:
  std::shared_ptr<httpserver::WebSocketConn> conn_;
};

std::string UpperCase(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toUpper().toUTF8String(out);
  return out;
}

// Data of a topic without a handler of its own, as JSON where its kind allows.
nlohmann::ordered_json AnyToJson(const std::any& data) {
  // any_cast matches the exact stored type. Plain json and ordered_json are different types, so
  // the former is converted through its text. A stored char pointer is not a std::string and ends
  // up as null, like any other kind.
  if (const auto* json = std::any_cast<nlohmann::ordered_json>(&data)) return *json;
  if (const auto* json = std::any_cast<nlohmann::json>(&data)) {
    return nlohmann::ordered_json::parse(json->dump());
  }
  if (const auto* text = std::any_cast<std::string>(&data)) return *text;
  return nullptr;
}

}  // namespace

std::shared_ptr<WsConn> NewWsConn(std::shared_ptr<httpserver::WebSocketConn> conn) {
  return std::make_shared<BeastWsConn>(std::move(conn));
}

// Counts failures in a row; one success sets the count back to zero. Failures one to three are
// logged and reported as success, so the peer stays. The fourth makes 4 > 3, closes the connection
// and returns the error that tells broadcast to remove the peer.
common::Error WsPeer::WriteJson(const nlohmann::ordered_json& value) {
  common::Error err = peer_->WriteJSON(value);
  if (!err) {
    retryNum_.exchange(0);
    return common::Error();
  }
  log::Debugf("[WebSocket] WriteJson error: %s", err.Message());
  if (retryNum_.fetch_add(1) + 1 > 3) {
    peer_->Close();
    return common::NewError("too many failures, close the connection.");
  }
  return common::Error();
}

std::shared_ptr<WsConnHub> WsConnHub::Get() {
  static const std::shared_ptr<WsConnHub> hub = std::make_shared<WsConnHub>();
  return hub;
}

WsConnHub::WsConnHub()
    : receiveChan_(std::make_shared<notifier::ContentChan>(kReceiveCapacity)),
      notifyTypeMap_({
          {common::NT_RESOURCE_CHANGED, &WsConnHub::handleResourceChange},
          {common::NT_NEW_EVENT, &WsConnHub::handleNewEvent},
          {common::NT_RESOURCE_UNMARKED, &WsConnHub::handleResourceUnmark},
      }) {}

void WsConnHub::AddPeer(std::shared_ptr<WsPeer> peer) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  listeners_.insert(std::move(peer));
}

void WsConnHub::RemovePeer(const std::shared_ptr<WsPeer>& peer) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  listeners_.erase(peer);
}

size_t WsConnHub::PeerCount() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return listeners_.size();
}

// Runs until Stop is called, handling one item at a time. A stop that was requested before the
// loop began is still seen, and Sync then returns at once.
void WsConnHub::Sync() {
  while (true) {
    std::stop_token stop;
    {
      std::lock_guard<std::mutex> lock(stopMu_);
      if (stopPending_) {
        stopPending_ = false;
        // A stop source cannot be reset once stopped. Without a new one, the next run of Sync
        // would get a token that is already stopped.
        stopSource_ = std::stop_source();
        stopTaken_.notify_all();
        return;
      }
      stop = stopSource_.get_token();
    }
    // A signal left after the token was taken requests its stop, which ends this wait.
    std::optional<notifier::ContentRef> content = receiveChan_->Get(stop);
    // The wait can end without content, and the reference itself can be null. Either way the loop
    // goes round and looks at the stop flag again.
    if (content && *content) handleContent(**content);
  }
}

// Does not wait for Sync to return, so the caller must join its thread. A second call blocks until
// a Sync has taken the first signal, so signals are not merged.
void WsConnHub::Stop() {
  std::unique_lock<std::mutex> lock(stopMu_);
  stopTaken_.wait(lock, [this] { return !stopPending_; });
  stopPending_ = true;
  stopSource_.request_stop();
}

void WsConnHub::handleContent(const notifier::NotifyContent& content) {
  log::Debugf("[API] receive request and notify: %s", common::String(content.Type));
  auto handler = notifyTypeMap_.find(content.Type);
  if (handler != notifyTypeMap_.end()) {
    handler->second(*this, content);
    return;
  }
  broadcast(NotifyPayload{std::string(common::String(content.Type)), AnyToJson(content.Data)});
}

void WsConnHub::handleResourceChange(const notifier::NotifyContent& content) {
  const auto* type = std::any_cast<common::ResourceType>(&content.Data);
  // The sender must store exactly the type that belongs to the topic. A mismatch is a programming
  // error and ends in a panic, not in a skipped message.
  if (type == nullptr) log::Panicf("[API] invalid data, cannot convert to resource type");
  broadcast(NotifyPayload{"resource_changed", std::string(common::String(*type))});
}

void WsConnHub::handleNewEvent(const notifier::NotifyContent& content) {
  const auto* event = std::any_cast<common::EventData>(&content.Data);
  if (event == nullptr) log::Panicf("[API] invalid data, cannot convert to event message");
  nlohmann::ordered_json data = {
      {"name", UpperCase(event->Name)},
      {"params", nlohmann::ordered_json::object()},
      {"severity", event->Severity},
  };
  for (const auto& [key, value] : event->Params) data["params"][key] = value;
  broadcast(NotifyPayload{"event", std::move(data)});
}

void WsConnHub::handleResourceUnmark(const notifier::NotifyContent& content) {
  const auto* unmarked = std::any_cast<common::ResourceUnmarkedData>(&content.Data);
  if (unmarked == nullptr) {
    log::Panicf("[API] invalid data, cannot convert to ResourceUnmarkedData");
  }
  broadcast(NotifyPayload{
      "resource_unmarked",
      {{"type", std::string(common::String(unmarked->Type))}, {"uuid", unmarked->Uuid}}});
}

void WsConnHub::broadcast(const NotifyPayload& message) {
  std::vector<std::shared_ptr<WsPeer>> snapshot;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    // The peers are copied so that the lock is free during the writes. RemovePeer below needs the
    // same mutex exclusively and would deadlock if the shared lock were still held. The shared
    // pointers keep a peer alive even if another thread removes it meanwhile.
    snapshot.assign(listeners_.begin(), listeners_.end());
  }
  nlohmann::ordered_json json = message.ToJSON();
  for (const auto& peer : snapshot) {
    if (common::Error err = peer->WriteJson(json)) {
      log::Debugf("[Websocket] %s", err.Message());
      RemovePeer(peer);
    }
  }
}

}  // namespace tolvamgr::api::web::wsocket
