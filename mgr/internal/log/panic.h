// The manager's unrecoverable error: raised by Panicf and by the programming-error checks of
// the core, reported by the command wrapper on the start-up thread. A panic that reaches the
// top of any other thread ends the process (see RunGuarded).
#ifndef TOLVA_MGR_INTERNAL_LOG_PANIC_H_
#define TOLVA_MGR_INTERNAL_LOG_PANIC_H_

#include <functional>
#include <stdexcept>
#include <string>

namespace tolvamgr::log {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& value) : std::runtime_error(value) {}
};

[[noreturn]] inline void RaisePanic(const std::string& value) {
  throw Panic(value);
}

// Runs `fn` on the calling thread; an exception that leaves it is written to standard error as
// "panic: <text>" and ends the process with exit code 2, as an unrecovered panic does.
void RunGuarded(const std::function<void()>& fn);

}  // namespace tolvamgr::log

#endif  // TOLVA_MGR_INTERNAL_LOG_PANIC_H_
