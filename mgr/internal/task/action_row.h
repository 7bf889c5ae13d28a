// The one template that every RAID task action runs. An action is a record of its request
// fields and use cases plus one row of a table: the targets it looks up (whose ids start the
// event's parameters), the parameters known before the call, the use-case call, and the pair
// of event codes it records. A failed lookup ends the task with no event; a call's end
// records exactly one event, its failure carrying "error".
#ifndef TOLVA_MGR_INTERNAL_TASK_ACTION_ROW_H_
#define TOLVA_MGR_INTERNAL_TASK_ACTION_ROW_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mgr/internal/common/errors.h"
#include "mgr/internal/task/task.h"

namespace tolvamgr::task {

// The value an action record gives: its `Value` type, or the empty value.
template <typename A, typename = void>
struct ValueOfRecord {
  using type = Empty;
};
template <typename A>
struct ValueOfRecord<A, std::void_t<typename A::Value>> {
  using type = typename A::Value;
};
template <typename A>
using ValueOf = typename ValueOfRecord<A>::type;

template <typename A>
struct ActionRow {
  using Value = ValueOf<A>;
  using Lookup = common::Error (*)(const A&, EventParams&);

  std::string_view name;
  uint64_t success = 0;
  uint64_t failure = 0;
  // In order; the first failure ends the action. Empty slots are skipped.
  std::array<Lookup, 2> lookups{};
  // Parameters known before the call (enumerations by their names).
  void (*before)(const A&, EventParams&) = nullptr;
  common::Result<Value> (*call)(const A&, const TaskCtx&) = nullptr;
  void (*succeeded)(const A&, const Value&, EventParams&) = nullptr;
  // Parameters of the failure event alone, beside "error".
  void (*failed)(const A&, EventParams&) = nullptr;
};

// The result of a use-case call that gives no value.
inline common::Result<Empty> NoValue(common::Error err) {
  return {Empty{}, std::move(err)};
}

template <typename A>
common::Result<ValueOf<A>> RunRow(const ActionRow<A>& row, const A& action, const TaskCtx& ctx) {
  EventParams params;
  for (auto lookup : row.lookups) {
    if (lookup == nullptr) continue;
    if (common::Error err = lookup(action, params)) return {ValueOf<A>{}, err};
  }
  if (row.before) row.before(action, params);
  common::Result<ValueOf<A>> result = row.call(action, ctx);
  if (result.err) {
    if (row.failed) row.failed(action, params);
    params["error"] = result.err.Message();
    ctx.Event().LogEvent(row.failure, params);
    return {ValueOf<A>{}, result.err};
  }
  if (row.succeeded) row.succeeded(action, result.value, params);
  ctx.Event().LogEvent(row.success, params);
  return result;
}

// Looks `uuid` up through the use case's GetDetail and puts the target's id under `idKey`
// and, when given, its drive group's id under `dgKey`.
template <typename Usecase>
common::Error FindTarget(const Usecase& usecase, uint64_t uuid, EventParams& params,
                         const char* idKey, const char* dgKey = nullptr) {
  auto [target, err] = usecase.GetDetail(uuid);
  if (err) return err;
  params[idKey] = std::to_string(target->Id);
  if constexpr (requires { target->DgId; }) {
    if (dgKey != nullptr) params[dgKey] = std::to_string(target->DgId);
  }
  return common::Error();
}

// The audit form of a use-case reference that an action writes: an empty object.
struct EmptyObject {};

namespace internal {

template <typename V>
nlohmann::ordered_json AuditValue(const V& value) {
  if constexpr (std::is_same_v<V, EmptyObject>) {
    return nlohmann::ordered_json::object();
  } else if constexpr (std::is_enum_v<V>) {
    return static_cast<std::underlying_type_t<V>>(value);
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(value); }) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(value).count();
  } else {
    return value;
  }
}

inline void AddMembers(nlohmann::ordered_json&) {}

template <typename V, typename... Rest>
void AddMembers(nlohmann::ordered_json& out, const char* name, const V& value,
                const Rest&... rest) {
  out[name] = AuditValue(value);
  AddMembers(out, rest...);
}

}  // namespace internal

// The audit "params" of an action: its request fields by name, in their order; enumerations
// as numbers, durations in whole nanoseconds.
template <typename... Members>
nlohmann::ordered_json AuditFields(const Members&... members) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  internal::AddMembers(out, members...);
  return out;
}

// A record and its row, as the task manager runs it; `Base` is the kind of action it is seen
// as (plain, or giving a value).
template <typename Base, typename A>
class RowAction : public Base {
 public:
  RowAction(const ActionRow<A>& row, A record) : row_(row), record_(std::move(record)) {}
  std::string Name() const override { return std::string(row_.name); }
  nlohmann::ordered_json MarshalJSON() const override { return record_.Fields(); }

 protected:
  const ActionRow<A>& row_;
  const A record_;
};

template <typename A>
class PlainRowAction final : public RowAction<taskAction, A> {
 public:
  using RowAction<taskAction, A>::RowAction;
  common::Error Execute(const TaskCtx& ctx) override {
    return RunRow(this->row_, this->record_, ctx).err;
  }
};

template <typename A>
class ResultRowAction final : public RowAction<resultTaskAction<ValueOf<A>>, A> {
 public:
  using RowAction<resultTaskAction<ValueOf<A>>, A>::RowAction;
  common::Result<ValueOf<A>> Execute(const TaskCtx& ctx) override {
    return RunRow(this->row_, this->record_, ctx);
  }
};

template <typename A>
std::shared_ptr<taskAction> PlainAction(const ActionRow<A>& row, A record) {
  return std::make_shared<PlainRowAction<A>>(row, std::move(record));
}

template <typename A>
std::shared_ptr<resultTaskAction<ValueOf<A>>> ResultAction(const ActionRow<A>& row, A record) {
  return std::make_shared<ResultRowAction<A>>(row, std::move(record));
}

}  // namespace tolvamgr::task

#endif  // TOLVA_MGR_INTERNAL_TASK_ACTION_ROW_H_
