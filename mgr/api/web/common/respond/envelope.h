// The one shape of every web API answer: {"code", "data", "metadata"}, all three always
// written (null where there is nothing), sent with HTTP status 200 whatever the code. Code 0
// is success, 1 a submitted task, any other value a failure class.
#ifndef TOLVA_MGR_API_WEB_COMMON_RESPOND_ENVELOPE_H_
#define TOLVA_MGR_API_WEB_COMMON_RESPOND_ENVELOPE_H_

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "mgr/api/web/common/respond/record.h"
#include "mgr/internal/common/errors.h"
#include "mgr/internal/log/logger.h"

namespace tolvamgr::api::web::respond {

using common::StatusCode;

inline constexpr int kHTTPOk = 200;
inline constexpr char kJSONContentType[] = "application/json; charset=utf-8";

// A written answer: what the web server sends.
struct Answer {
  int status = kHTTPOk;
  std::string contentType = kJSONContentType;
  std::string body;
};

// The web server's request context as the answers and lists see it: the request's body to
// read and the answer to write. A handler writes one answer and returns.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const std::string& RequestBody() const = 0;
  virtual void Reply(Answer answer) = 0;
};

struct ReturnFormat {
  StatusCode Code = 0;
  Json Data;      // null when the operation has no payload
  Json Metadata;  // null when there is no side information

  static const RecordInfo& Describe();
};

struct ReturnErrorMetadata {
  std::string ErrMsg;
  static const RecordInfo& Describe();
};

struct TaskId {
  int64_t Id = 0;
  static const RecordInfo& Describe();
};

// A record (a type with a table, or one that converts itself to JSON and is no list, text,
// number or optional) or a map; a pointer to one is looked through once.
template <typename T>
concept RecordOrMapValue = Described<T> || detail::IsMap<T> ||
    (std::is_class_v<T> && !detail::IsList<T> && !detail::IsText<T> && !detail::IsJson<T> &&
     !detail::IsOptional<T>::value && !detail::IsPointer<T> &&
     requires(Json & j, const T& v) { to_json(j, v); });
template <typename T>
concept RecordOrMap = RecordOrMapValue<std::remove_cvref_t<T>> ||
    (detail::IsPointer<std::remove_cvref_t<T>>&&
         RecordOrMapValue<typename detail::PointerLike<std::remove_cvref_t<T>>::element>);

// The answer of an envelope; the body as EncodeBody writes it.
Answer EnvelopeAnswer(StatusCode code, Json data, Json metadata);

void NoContent(Exchange& ex);
void Error(Exchange& ex, StatusCode code, const std::string& message);
void Submitted(Exchange& ex, int64_t taskId);
void SubmittedList(Exchange& ex, const std::vector<int64_t>& taskIds);

namespace detail {
[[noreturn]] void FatalDataType();
}  // namespace detail

// Code 0 with `data`, and `metadata` (null when not given). A null pointer as data is a
// programming error that ends the service, as any other data type would be if it compiled.
template <RecordOrMap D>
void WithMetadata(Exchange& ex, const D& data, const Json& metadata = nullptr) {
  if constexpr (detail::IsPointer<std::remove_cvref_t<D>>) {
    if (!data) detail::FatalDataType();
  }
  ex.Reply(EnvelopeAnswer(0, Encode(data), metadata));
}
template <RecordOrMap D, typename M>
requires(!std::is_convertible_v<const M&, const Json&>) void WithMetadata(Exchange& ex,
                                                                          const D& data,
                                                                          const M& metadata) {
  WithMetadata(ex, data, Encode(metadata));
}

}  // namespace tolvamgr::api::web::respond

#endif  // TOLVA_MGR_API_WEB_COMMON_RESPOND_ENVELOPE_H_
