// The token stream of TCG storage method calls: atoms, lists and named
// values, the method call payload and its status list, and the UID tables of
// the objects, authorities and methods the engine names.
//
// Integers inside atoms are held little-endian in memory and written
// big-endian. Every parse reads only the bytes it was given: a parse that
// runs out of data, meets a token it cannot take or nests too deep consumes
// nothing and returns 0.

#ifndef TOLVA_ENGINE_RAID_OPAL_TOKENS_H_
#define TOLVA_ENGINE_RAID_OPAL_TOKENS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tolva {

enum OpalToken : uint8_t {
  kStartList = 0xF0,
  kEndList = 0xF1,
  kStartName = 0xF2,
  kEndName = 0xF3,
  kCall = 0xF8,
  kEndOfData = 0xF9,
  kEndOfSession = 0xFA,
};

// The TCG status FAIL, kept until an answer's status is read.
inline constexpr uint32_t kOpalStatusFail = 63;

// Deepest nesting of lists and named values that a parse follows.
inline constexpr int kOpalMaxDepth = 16;

using OpalUid = std::array<uint8_t, 8>;

// UID keys of objects and authorities, and of methods.
enum OpalUidKey : uint32_t {
  kUidSmuid = 0,
  kUidThisSp = 1,
  kUidAdminSp = 2,
  kUidLockingSp = 3,
  kUidAdmin1 = 7,
  kUidLockingGlobalRange = 13,
  kUidCount = 35,
};
enum OpalMethodKey : uint32_t {
  kMethodProperties = 0,
  kMethodStartSession = 1,
  kMethodSet = 12,
  kMethodCount = 16,
};

// The 8 bytes of a key; all zeros for a key outside the table.
OpalUid LookupOpalUid(uint32_t key);
OpalUid LookupOpalMethod(uint32_t key);

class COpalData {
 public:
  virtual ~COpalData() = default;
  // Writes the tokens; 0 and nothing written when `capacity` is too small.
  virtual size_t Encode(uint8_t* buffer, size_t capacity) const = 0;
  // Reads one object; the bytes consumed, 0 on failure.
  size_t Parse(const uint8_t* data, size_t length) { return ParseAt(data, length, 0); }
  virtual size_t EncodedSize() const = 0;
  virtual void Clear() = 0;
  // A deep copy by dynamic type.
  virtual std::unique_ptr<COpalData> Clone() const = 0;

  // The parse at nesting depth `depth`.
  virtual size_t ParseAt(const uint8_t* data, size_t length, int depth) = 0;
};

class COpalDataAtom : public COpalData {
 public:
  static constexpr size_t kValueSize = 32;

  COpalDataAtom() = default;
  explicit COpalDataAtom(const OpalUid& uid);
  // A byte string of 1 to 32 bytes; any other length gives an empty atom.
  explicit COpalDataAtom(std::span<const uint8_t> bytes);
  // A small unsigned value, written as a tiny atom.
  static COpalDataAtom Tiny(uint8_t value);
  // A 4-byte unsigned integer.
  static COpalDataAtom U32(uint32_t value);

  size_t Encode(uint8_t* buffer, size_t capacity) const override;
  size_t ParseAt(const uint8_t* data, size_t length, int depth) override;
  size_t EncodedSize() const override;
  void Clear() override;
  std::unique_ptr<COpalData> Clone() const override;

  // The first byte, or 0xD000 plus the length for a medium atom; 0 when
  // empty.
  uint16_t kind() const { return kind_; }
  const std::array<uint8_t, kValueSize>& value() const { return value_; }

 private:
  uint16_t kind_ = 0;
  uint32_t long_length_ = 0;  // a long atom's byte count
  std::array<uint8_t, kValueSize> value_{};
};

class COpalList : public COpalData {
 public:
  COpalList() = default;
  COpalList(const COpalList& other);

  void Append(std::unique_ptr<COpalData> element) { elements_.push_back(std::move(element)); }
  const std::vector<std::unique_ptr<COpalData>>& elements() const { return elements_; }

  size_t Encode(uint8_t* buffer, size_t capacity) const override;
  size_t ParseAt(const uint8_t* data, size_t length, int depth) override;
  size_t EncodedSize() const override;
  void Clear() override { elements_.clear(); }
  std::unique_ptr<COpalData> Clone() const override;

 private:
  std::vector<std::unique_ptr<COpalData>> elements_;
};

class COpalNamePair : public COpalData {
 public:
  COpalNamePair() = default;
  COpalNamePair(const COpalDataAtom& name, const COpalData& value);

  const COpalDataAtom& name() const { return name_; }
  const COpalData* value() const { return value_.get(); }

  size_t Encode(uint8_t* buffer, size_t capacity) const override;
  size_t ParseAt(const uint8_t* data, size_t length, int depth) override;
  size_t EncodedSize() const override;
  void Clear() override;
  std::unique_ptr<COpalData> Clone() const override;

 private:
  COpalDataAtom name_;
  std::unique_ptr<COpalData> value_;
};

// The status list [status, 0, 0] of a call or an answer.
class COpalMethodStatus : public COpalList {
 public:
  COpalMethodStatus() { Clear(); }

  size_t ParseAt(const uint8_t* data, size_t length, int depth) override;
  // Back to three zero atoms and the status FAIL.
  void Clear() override;
  std::unique_ptr<COpalData> Clone() const override;

  uint32_t status() const { return status_; }

 private:
  uint32_t status_ = kOpalStatusFail;
};

// One method call: Call, invoking UID, method UID, arguments, EndOfData and
// the status list.
class COpalCmdPayload : public COpalData {
 public:
  size_t Encode(uint8_t* buffer, size_t capacity) const override;
  size_t ParseAt(const uint8_t* data, size_t length, int depth) override;
  size_t EncodedSize() const override;
  // Empties the two UIDs and the arguments; the status list stays.
  void Clear() override;
  std::unique_ptr<COpalData> Clone() const override;

  COpalDataAtom& invoking_uid() { return invoking_uid_; }
  COpalDataAtom& method_uid() { return method_uid_; }
  COpalList& arguments() { return arguments_; }
  const COpalList& arguments() const { return arguments_; }
  const COpalMethodStatus& method_status() const { return status_; }

 private:
  COpalDataAtom invoking_uid_;
  COpalDataAtom method_uid_;
  COpalList arguments_;
  COpalMethodStatus status_;
};

// The integer value of an answer's element, by the atom kind; none for the
// integer kinds too long to read (0x89 to 0xA0).
std::optional<uint32_t> OpalIntegerValue(const COpalData& element);

}  // namespace tolva

#endif  // TOLVA_ENGINE_RAID_OPAL_TOKENS_H_
