// Concurrent calls for one key share one execution of the function and its result. A finished
// call stays in the group: until Forget, later calls for its key answer the remembered result
// without running their function. A function that throws instead of returning counts as
// finished: every waiter of Do, and every later one, gets the exception again, and every
// DoChan receiver gets an error that names it, so nobody waits for good.
#ifndef TOLVA_MGR_INTERNAL_EXTENSION_SINGLEFLIGHT_GROUP_H_
#define TOLVA_MGR_INTERNAL_EXTENSION_SINGLEFLIGHT_GROUP_H_

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/extension/chan/chan.h"

namespace tolvamgr::singleflight {

template <typename V>
struct Result {
  V Val{};
  common::Error Err;
  bool Shared = false;
};

template <typename V>
using DoFunc = std::function<common::Result<V>()>;

template <typename V>
struct DoResult {
  V value{};
  common::Error err;
  bool shared = false;
};

template <typename K, typename V>
class Group {
 public:
  using ResultChan = std::shared_ptr<chan::Chan<Result<V>>>;

  DoResult<V> Do(const K& key, const DoFunc<V>& fn) {
    std::unique_lock<std::mutex> lock(mu_);
    if (auto it = m_.find(key); it != m_.end()) {
      std::shared_ptr<call> c = it->second;
      lock.unlock();
      c->dups.fetch_add(1);
      std::unique_lock<std::mutex> call_lock(c->mutex);
      c->cond.wait(call_lock, [&] { return c->ready; });
      if (c->exception) std::rethrow_exception(c->exception);
      return {c->val, c->err, true};
    }
    auto c = std::make_shared<call>();
    m_[key] = c;
    lock.unlock();
    Run(c, fn);
    if (c->exception) std::rethrow_exception(c->exception);
    return {c->val, c->err, c->dups.load() > 0};
  }

  // Returns at once; the result arrives in the queue, which receives exactly one.
  ResultChan DoChan(const K& key, const DoFunc<V>& fn) {
    auto queue = std::make_shared<chan::Chan<Result<V>>>(1);
    std::unique_lock<std::mutex> lock(mu_);
    if (auto it = m_.find(key); it != m_.end()) {
      std::shared_ptr<call> c = it->second;
      lock.unlock();
      std::lock_guard<std::mutex> call_lock(c->mutex);
      c->dups.fetch_add(1);
      if (c->ready) {
        queue->TryPut(Result<V>{c->val, c->err, true});
      } else {
        c->receiver.push_back(queue);
      }
      return queue;
    }
    auto c = std::make_shared<call>();
    c->receiver.push_back(queue);
    m_[key] = c;
    lock.unlock();
    std::thread([c, fn] { Run(c, fn); }).detach();
    return queue;
  }

  void Forget(const K& key) {
    std::lock_guard<std::mutex> lock(mu_);
    m_.erase(key);
  }

 private:
  struct call {
    std::mutex mutex;
    std::condition_variable cond;
    V val{};
    common::Error err;
    std::exception_ptr exception;
    bool ready = false;
    std::atomic<uint32_t> dups{0};
    std::vector<ResultChan> receiver;
  };

  static void Run(const std::shared_ptr<call>& c, const DoFunc<V>& fn) {
    V val{};
    common::Error err;
    std::exception_ptr exception;
    try {
      auto result = fn();
      val = std::move(result.value);
      err = std::move(result.err);
    } catch (const std::exception& e) {
      exception = std::current_exception();
      err = common::NewError(std::string("singleflight: the function failed: ") + e.what());
    } catch (...) {
      exception = std::current_exception();
      err = common::NewError("singleflight: the function failed");
    }
    std::lock_guard<std::mutex> lock(c->mutex);
    c->val = std::move(val);
    c->err = std::move(err);
    c->exception = exception;
    c->ready = true;
    bool shared = c->dups.load() > 0;
    for (const ResultChan& queue : c->receiver) queue->TryPut(Result<V>{c->val, c->err, shared});
    c->cond.notify_all();
  }

  std::mutex mu_;
  std::unordered_map<K, std::shared_ptr<call>> m_;
};

template <typename K, typename V>
std::shared_ptr<Group<K, V>> New() {
  return std::make_shared<Group<K, V>>();
}

}  // namespace tolvamgr::singleflight

#endif  // TOLVA_MGR_INTERNAL_EXTENSION_SINGLEFLIGHT_GROUP_H_
