// Tests: while a CapturedLog lives, everything logged through spdlog's default
// logger, at every level, is kept in memory instead of printed.

#ifndef TOLVA_ENGINE_PLATFORM_CAPTURED_LOG_H_
#define TOLVA_ENGINE_PLATFORM_CAPTURED_LOG_H_

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CapturedLog {
 public:
  using Line = std::pair<spdlog::level::level_enum, std::string>;

  CapturedLog() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("captured", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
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

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

#endif  // TOLVA_ENGINE_PLATFORM_CAPTURED_LOG_H_
