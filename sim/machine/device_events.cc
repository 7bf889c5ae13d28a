/*
 * Compares successive snapshots of the current machine's active interfaces, queues the differences
 * together with custom events, and delivers them to subscribers on one detached thread. Subscribe
 * starts that thread and, where inotify is available, a second one that polls when machine.json
 * changes. The queue, subscribers and counters belong to mu; the last snapshot and the watches
 * belong to poll_mu. PollMachine publishes while it holds poll_mu and so takes mu second; code
 * that holds mu must not take poll_mu.
 */
#include "sim/machine/device_events.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "sim/machine/device_tree.h"
#include "sim/machine/machine.h"

namespace sim {

struct DeviceEvents::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<DeviceEvent> queue;
  uint64_t published = 0;
  uint64_t delivered = 0;
  int next_id = 1;
  std::map<int, Subscriber> subscribers;
  bool threads_started = false;

  // Interfaces seen on (device present, interface active), by upper-case link.
  std::mutex poll_mu;
  // Folder that `seen` was taken from; when it differs from the current machine's, the next poll
  // stores a baseline and publishes nothing.
  std::filesystem::path seen_folder;
  std::map<std::string, DeviceEvent> seen;

  int inotify_fd = -1;
  std::map<int, std::filesystem::path> watches;
};

DeviceEvents& DeviceEvents::Instance() {
  // Never destroyed, so the detached threads can still use it while the process exits.
  static auto* events = new DeviceEvents();
  return *events;
}

DeviceEvents::Impl& DeviceEvents::impl() {
  static auto* impl = new Impl();
  return *impl;
}

namespace {

// Keys are upper-cased, so a link rewritten in other letter case is not taken for a removal plus
// an arrival. If two links share a key, emplace keeps the first.
std::map<std::string, DeviceEvent> LiveInterfaces(Machine& machine) {
  std::map<std::string, DeviceEvent> live;
  for (const Device& d : machine.Devices()) {
    if (!d.present) continue;
    for (const DeviceInterface& i : d.interfaces) {
      if (!i.active) continue;
      DeviceEvent e;
      e.kind = DeviceEvent::Kind::kInterfaceArrival;
      e.interface_class = i.class_guid;
      e.symbolic_link = i.symbolic_link;
      e.instance_id = d.instance_id;
      std::string key = i.symbolic_link;
      for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      live.emplace(key, e);
    }
  }
  return live;
}

}  // namespace

int DeviceEvents::Subscribe(Subscriber subscriber) {
  Impl& m = impl();
  int id;
  bool start = false, first = false;
  {
    std::lock_guard<std::mutex> guard(m.mu);
    id = m.next_id++;
    first = m.subscribers.empty();
    m.subscribers[id] = std::move(subscriber);
    // Claimed under the lock, so concurrent first calls start the threads only once.
    start = !m.threads_started;
    m.threads_started = true;
  }
  if (first) {
    // Changes made while nobody listened are no news to the first listener.
    std::lock_guard<std::mutex> guard(m.poll_mu);
    m.seen_folder.clear();
  }
  if (start) {
    std::thread([this] {
      Impl& m = impl();
      std::unique_lock<std::mutex> lock(m.mu);
      for (;;) {
        m.cv.wait(lock, [&] { return !m.queue.empty(); });
        DeviceEvent e = std::move(m.queue.front());
        m.queue.pop_front();
        // Copied so that subscribers run without mu and may publish, subscribe or unsubscribe
        // themselves. One that is removed after this copy still receives this event.
        std::vector<Subscriber> subs;
        for (auto& [_, s] : m.subscribers) subs.push_back(s);
        lock.unlock();
        for (auto& s : subs) s(e);
        lock.lock();
        // Counted only after every call has returned, so Drain also waits for the handlers. A
        // subscriber must not call Drain: its own event is not counted yet.
        m.delivered++;
        m.cv.notify_all();
      }
    }).detach();
    m.inotify_fd = inotify_init1(IN_CLOEXEC);
    if (m.inotify_fd >= 0) {
      std::thread([this] {
        Impl& m = impl();
        alignas(inotify_event) char buf[4096];
        for (;;) {
          ssize_t n = ::read(m.inotify_fd, buf, sizeof buf);
          if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
          }
          bool changed = false;
          // Records vary in length: a fixed header, then `len` bytes of padded name. Events
          // without a name have len 0.
          for (char* p = buf; p < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(p);
            if (ev->len > 0 && std::strcmp(ev->name, "machine.json") == 0) changed = true;
            p += sizeof(inotify_event) + ev->len;
          }
          // One poll serves the whole batch, because it compares states and not single writes.
          if (changed) PollMachine();
        }
      }).detach();
    }
  }
  PollMachine();
  return id;
}

void DeviceEvents::Unsubscribe(int id) {
  Impl& m = impl();
  std::lock_guard<std::mutex> guard(m.mu);
  m.subscribers.erase(id);
}

void DeviceEvents::Publish(DeviceEvent event) {
  Impl& m = impl();
  std::lock_guard<std::mutex> guard(m.mu);
  // Returning before the count keeps Drain from waiting for an event that was never queued.
  if (m.subscribers.empty()) return;  // nobody registered: the event reaches no one
  m.queue.push_back(std::move(event));
  m.published++;
  m.cv.notify_all();
}

void DeviceEvents::PollMachine() {
  Impl& m = impl();
  std::lock_guard<std::mutex> guard(m.poll_mu);
  Machine& machine = Machine::Current();
  // The watch is set before the devices are read, so a change made in between still triggers
  // another poll. IN_MOVED_TO catches a file replaced by rename, IN_CLOSE_WRITE one written in
  // place.
  if (m.inotify_fd >= 0) {
    bool watched = false;
    for (auto& [_, folder] : m.watches) watched = watched || folder == machine.folder();
    if (!watched) {
      int wd =
          inotify_add_watch(m.inotify_fd, machine.folder().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
      if (wd >= 0) m.watches[wd] = machine.folder();
    }
  }
  std::map<std::string, DeviceEvent> live;
  try {
    live = LiveInterfaces(machine);
  } catch (const std::system_error&) {
    // The machine's folder is gone (a test's machine after the test): it
    // changes no more, so there is nothing to report.
    return;
  }
  if (m.seen_folder != machine.folder()) {
    // Another machine became current: start over from what it has.
    m.seen_folder = machine.folder();
    m.seen = std::move(live);
    return;
  }
  // Removals go out before arrivals. With A and B seen and B and C live, A is removed, C arrives
  // and B stays silent. The removal is built from the old entry, since the live map no longer has
  // one.
  for (auto& [key, e] : m.seen) {
    if (live.count(key)) continue;
    DeviceEvent removal = e;
    removal.kind = DeviceEvent::Kind::kInterfaceRemoval;
    Publish(removal);
  }
  for (auto& [key, e] : live) {
    if (!m.seen.count(key)) Publish(e);
  }
  m.seen = std::move(live);
}

void DeviceEvents::Drain() {
  Impl& m = impl();
  std::unique_lock<std::mutex> lock(m.mu);
  // Fixed at entry, so later events do not prolong the wait: with 5 published and 3 delivered it
  // returns at 5, even if a sixth is queued meanwhile.
  uint64_t target = m.published;
  if (!m.threads_started) return;
  m.cv.wait(lock, [&] { return m.delivered >= target; });
}

DeviceEvent MakeCustomEvent(const std::string& instance_id, const std::string& event_guid,
                            std::vector<uint8_t> data, int32_t name_offset) {
  DeviceEvent e;
  e.kind = DeviceEvent::Kind::kCustom;
  e.instance_id = instance_id;
  e.name_offset = name_offset;
  e.data = std::move(data);
  // The canonical form has fixed positions and checked hex digits, which the offsets below and
  // stoi rely on.
  std::string g = CanonicalGuid(event_guid);
  if (g.empty()) throw std::invalid_argument("bad GUID " + event_guid);
  // {Data1-Data2-Data3-Data4[0..1]-Data4[2..7]}; the first three little-endian.
  auto hex = [&](size_t pos) {
    return static_cast<uint8_t>(std::stoi(g.substr(pos, 2), nullptr, 16));
  };
  // Offsets of digit pairs, last byte first: "{9D2104EF-8E64-..." gives EF 04 21 9D, then 64 8E.
  const size_t d1[] = {7, 5, 3, 1}, d2[] = {12, 10}, d3[] = {17, 15};
  size_t k = 0;
  for (size_t p : d1) e.event_guid[k++] = hex(p);
  for (size_t p : d2) e.event_guid[k++] = hex(p);
  for (size_t p : d3) e.event_guid[k++] = hex(p);
  for (size_t p : {20, 22, 25, 27, 29, 31, 33, 35}) e.event_guid[k++] = hex(p);
  return e;
}

}  // namespace sim
