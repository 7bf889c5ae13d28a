// Tests: while a CapturedLog lives, everything logged through spdlog's default
// logger, at every level, is kept in memory instead of printed.
//
// spdlog's free functions (spdlog::info ...) reach the default logger through
// a raw pointer, so replacing the default while another thread logs frees the
// logger under that thread. The threads a test's service starts (its worker,
// the GPU thread) log whenever they like; so a capture never replaces the
// default logger: the first one installs a default that lives as long as the
// process, and each capture only turns where that logger's lines go.

#ifndef TOLVA_ENGINE_PLATFORM_CAPTURED_LOG_H_
#define TOLVA_ENGINE_PLATFORM_CAPTURED_LOG_H_

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CapturedLog {
 public:
  using Line = std::pair<spdlog::level::level_enum, std::string>;

  CapturedLog() : sink_(std::make_shared<Sink>()) {
    Route& route = Route::Installed();
    level_before_ = route.logger->level();
    route.router->Attach(sink_.get());
    route.logger->set_level(spdlog::level::trace);
  }
  ~CapturedLog() {
    Route& route = Route::Get();
    route.router->Detach(sink_.get());
    route.logger->set_level(level_before_);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(sink_->lines_mu);
    return sink_->lines;
  }
  // The texts logged at `level`, in order.
  std::vector<std::string> At(spdlog::level::level_enum level) const {
    std::vector<std::string> texts;
    for (const Line& l : Lines()) {
      if (l.first == level) texts.push_back(l.second);
    }
    return texts;
  }
  // Every line as "<level> <text>", one a line, in order.
  std::string Text() const {
    std::string text;
    for (const Line& l : Lines()) {
      auto level = spdlog::level::to_string_view(l.first);
      text.append(level.data(), level.size()).append(" ").append(l.second).append("\n");
    }
    return text;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(sink_->lines_mu);
    sink_->lines.clear();
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard<std::mutex> lock(lines_mu);
      lines.emplace_back(msg.level, std::string(msg.payload.begin(), msg.payload.end()));
    }
    void flush_() override {}
    mutable std::mutex lines_mu;
    std::vector<Line> lines;
  };

  // The one sink of the process's default logger: a line goes to the newest
  // capture, or, with none, to the sinks of the logger that was the default
  // before. A capture detached here is never written to again.
  class Router : public spdlog::sinks::base_sink<std::mutex> {
   public:
    void Attach(Sink* capture) {
      std::lock_guard<std::mutex> lock(mutex_);
      captures_.push_back(capture);
    }
    void Detach(Sink* capture) {
      std::lock_guard<std::mutex> lock(mutex_);
      captures_.erase(std::remove(captures_.begin(), captures_.end(), capture), captures_.end());
    }
    // Lines without a capture go to `logger`'s sinks from now on; every
    // logger handed over is kept, as a thread may still be logging through it.
    void PrintThrough(std::shared_ptr<spdlog::logger> logger) {
      std::lock_guard<std::mutex> lock(mutex_);
      printers_.push_back(std::move(logger));
    }

   private:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (!captures_.empty()) {
        captures_.back()->log(msg);
        return;
      }
      if (printers_.empty() || !printers_.back()) return;
      for (const auto& sink : printers_.back()->sinks())
        if (sink->should_log(msg.level)) sink->log(msg);
    }
    void flush_() override {
      if (printers_.empty() || !printers_.back()) return;
      for (const auto& sink : printers_.back()->sinks()) sink->flush();
    }

    std::vector<Sink*> captures_;
    std::vector<std::shared_ptr<spdlog::logger>> printers_;
  };

  // The routing logger and its router, made the default again when a test
  // has put another logger in its place (that one then prints).
  struct Route {
    static Route& Get() {
      // Never destroyed: threads may log while the process exits.
      static Route* route = new Route;
      return *route;
    }
    static Route& Installed() {
      Route* route = &Get();
      std::lock_guard<std::mutex> lock(route->install_mu);
      std::shared_ptr<spdlog::logger> current = spdlog::default_logger();
      if (current != route->logger) {
        route->router->PrintThrough(current);
        if (current) {
          route->logger->set_level(current->level());
          route->logger->flush_on(current->flush_level());
        }
        spdlog::set_default_logger(route->logger);
      }
      return *route;
    }
    std::shared_ptr<Router> router = std::make_shared<Router>();
    // Nameless, as spdlog's own default: printed lines look as they did before.
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("", router);
    std::mutex install_mu;
  };

  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum level_before_ = spdlog::level::info;
};

#endif  // TOLVA_ENGINE_PLATFORM_CAPTURED_LOG_H_
