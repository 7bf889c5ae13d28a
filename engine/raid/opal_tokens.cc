/*
 * Converts between TCG token streams and a tree of atoms, lists and named values. Encode first
 * compares EncodedSize with the capacity, then writes the tokens and returns their count. ParseAt
 * does the reverse and returns the bytes consumed, with 0 for failure, and ParseElement picks the
 * type from the first byte and recurses through lists and named values. Call payloads and status
 * lists are built from these parts, and OpalIntegerValue reads numbers out of the parsed atoms.
 */
#include "engine/raid/opal_tokens.h"

#include <algorithm>
#include <cstring>

namespace tolva {
namespace {

// The key given to LookupOpalUid is the row index, so the rows must keep the order of the keys. A
// missing row would still compile and leave a zero UID at the end.
constexpr OpalUid kUidTable[kUidCount] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF},  // SMUID
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},  // ThisSP
    {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x01},  // Admin SP
    {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x02},  // Locking SP
    {0x00, 0x00, 0x02, 0x05, 0x00, 0x01, 0x00, 0x01},  // Enterprise Locking SP
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01},  // Anybody
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x06},  // SID
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x01},  // Admin1
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x01},  // User1
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x02},  // User2
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0xFF, 0x01},  // PSID
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x80, 0x01},  // BandMaster0
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x84, 0x01},  // EraseMaster
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x01},  // Locking_GlobalRange
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x01},  // Locking_Range1
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x02},  // Locking_Range2
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x03},  // Locking_Range3
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x04},  // Locking_Range4
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE0, 0x01},  // ACE_Locking_Range1_Set_RdLocked
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE8, 0x01},  // ACE_Locking_Range1_Set_WrLocked
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE0, 0x00},  // ACE_Locking_GlobalRange_Set_RdLocked
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE8, 0x00},  // ACE_Locking_GlobalRange_Set_WrLocked
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xF8, 0x01},  // ACE_MBRControl_Set_DoneToDOR
    {0x00, 0x00, 0x08, 0x03, 0x00, 0x00, 0x00, 0x01},  // MBRControl
    {0x00, 0x00, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00},  // MBR table
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00},  // Authority table
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00},  // C_PIN table
    {0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x01},  // LockingInfo
    {0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00},  // LockingInfo table
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x84, 0x02},  // C_PIN_MSID
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x01},  // C_PIN_SID
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x01, 0x00, 0x01},  // C_PIN_Admin1
    {0x00, 0x00, 0x0C, 0x05, 0xFF, 0xFF, 0xFF, 0xFF},  // half UID: authority reference
    {0x00, 0x00, 0x04, 0x0E, 0xFF, 0xFF, 0xFF, 0xFF},  // half UID: Boolean ACE
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // all ones
};

// Indexed like the UID table but by its own keys: row 0 is Properties here and SMUID there.
constexpr OpalUid kMethodTable[kMethodCount] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x01},  // Properties
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x02},  // StartSession
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x02},  // Revert
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x03},  // Activate
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x06},  // Get (Enterprise)
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x07},  // Set (Enterprise)
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x08},  // Next
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0C},  // Authenticate (Enterprise)
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0D},  // GetACL
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x10},  // GenKey
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x11},  // RevertSP
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x16},  // Get
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x17},  // Set
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x1C},  // Authenticate
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x06, 0x01},  // Random
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x08, 0x03},  // Erase
};

// Kinds of the atoms held: a medium atom keeps 0xD000 plus its length (its
// first byte times 256 plus its second), a long atom kLongKind plus its flag
// bits.
constexpr uint16_t kMediumKind = 0xD000;
constexpr uint16_t kLongKind = 0xE000;

bool IsMedium(uint16_t kind) {
  // A 32-byte string has the kind 0xD000 + 32 = 0xD020.
  return kind >= kMediumKind && kind < kLongKind;
}
bool IsLong(uint16_t kind) {
  return kind >= kLongKind;
}

// The byte-string length of a string kind.
size_t StringLength(uint16_t kind, uint32_t long_length) {
  // A long atom's length takes 24 bits and does not fit the 16-bit kind, so it is held separately.
  if (IsLong(kind)) return long_length;
  // The low eleven bits are the length: 0xD020 gives 32.
  if (IsMedium(kind)) return kind & 0x7FF;
  return kind - 0xA0u;
}

}  // namespace

OpalUid LookupOpalUid(uint32_t key) {
  // A key outside the table yields an all-zero UID instead of a read past the end.
  return key < kUidCount ? kUidTable[key] : OpalUid{};
}

OpalUid LookupOpalMethod(uint32_t key) {
  return key < kMethodCount ? kMethodTable[key] : OpalUid{};
}

// --- atoms -------------------------------------------------------------------

COpalDataAtom::COpalDataAtom(const OpalUid& uid) : kind_(0xA8) {
  // 0xA8 is the short string kind for eight bytes. Strings keep their wire order, unlike integers.
  std::copy(uid.begin(), uid.end(), value_.begin());
}

COpalDataAtom::COpalDataAtom(std::span<const uint8_t> bytes) {
  // An empty or oversized string leaves a default atom; nothing is cut to fit.
  if (bytes.empty() || bytes.size() > kValueSize) return;
  // A short header has room for lengths up to 15: 15 bytes get 0xAF, 16 bytes the medium kind
  // 0xD010.
  kind_ = bytes.size() < 16 ? static_cast<uint16_t>(0xA0 + bytes.size())
                            : static_cast<uint16_t>(kMediumKind + bytes.size());
  std::copy(bytes.begin(), bytes.end(), value_.begin());
}

COpalDataAtom COpalDataAtom::Tiny(uint8_t value) {
  COpalDataAtom atom;
  atom.kind_ = 0x81;
  atom.value_[0] = value;
  return atom;
}

COpalDataAtom COpalDataAtom::U32(uint32_t value) {
  COpalDataAtom atom;
  atom.kind_ = 0x84;
  // Integers are held with the low byte first, so 4096 is stored as 00 10 00 00. The width stays
  // at four bytes for small values too.
  for (int i = 0; i < 4; ++i) atom.value_[i] = static_cast<uint8_t>(value >> (8 * i));
  return atom;
}

void COpalDataAtom::Clear() {
  kind_ = 0;
  long_length_ = 0;
  value_.fill(0);
}

std::unique_ptr<COpalData> COpalDataAtom::Clone() const {
  return std::make_unique<COpalDataAtom>(*this);
}

// A value of 64 or more does not fit a tiny atom and goes out as a one-byte
// short atom; a one-byte string keeps its string header.
size_t COpalDataAtom::EncodedSize() const {
  if (kind_ <= 0x80) return 0;
  if (kind_ == 0x81) return value_[0] < 64 ? 1 : 2;
  // One header byte plus the length taken from the kind: 0x84 needs 1 + 4 = 5 bytes, and 0xA8 on
  // the next line needs 1 + 8 = 9.
  if (kind_ <= 0xA0) return 1 + (kind_ - 0x80u);
  if (kind_ <= 0xCF) return 1 + (kind_ - 0xA0u);
  if (IsMedium(kind_)) return 2 + StringLength(kind_, 0);
  return 4 + long_length_;
}

size_t COpalDataAtom::Encode(uint8_t* buffer, size_t capacity) const {
  const size_t size = EncodedSize();
  // An atom is written whole or not at all; an empty one has size 0 and writes nothing.
  if (size == 0 || capacity < size) return 0;
  // Bytes beyond the value store go out as zeros.
  auto value_byte = [this](size_t i) -> uint8_t { return i < kValueSize ? value_[i] : 0; };
  if (kind_ == 0x81) {
    if (size == 1) {
      buffer[0] = value_[0];
    } else {
      buffer[0] = 0x81;
      buffer[1] = value_[0];
    }
    return size;
  }
  if (kind_ <= 0xA0) {
    const size_t n = kind_ - 0x80u;
    buffer[0] = static_cast<uint8_t>(kind_);
    // The stored low-byte-first value is turned round for the wire: 00 10 00 00 goes out as 00 00
    // 10 00.
    for (size_t i = 0; i < n; ++i) buffer[1 + i] = value_byte(n - 1 - i);
    return size;
  }
  size_t header = 1;
  if (kind_ <= 0xCF) {
    buffer[0] = static_cast<uint8_t>(kind_);
  } else if (IsMedium(kind_)) {
    // The high byte of the kind is the token with the top length bits, the low byte the rest of
    // the length: 0xD020 goes out as D0 20.
    buffer[0] = static_cast<uint8_t>(kind_ >> 8);
    buffer[1] = static_cast<uint8_t>(kind_);
    header = 2;
  } else {
    buffer[0] = static_cast<uint8_t>(kind_ >> 8);
    // A long atom's length follows its token in three bytes, highest first.
    buffer[1] = static_cast<uint8_t>(long_length_ >> 16);
    buffer[2] = static_cast<uint8_t>(long_length_ >> 8);
    buffer[3] = static_cast<uint8_t>(long_length_);
    header = 4;
  }
  for (size_t i = 0; i + header < size; ++i) buffer[header + i] = value_byte(i);
  return size;
}

size_t COpalDataAtom::ParseAt(const uint8_t* data, size_t length, int) {
  // The atom is emptied first and kind_ is set only after all length checks, so a failed parse
  // leaves it empty.
  Clear();
  if (data == nullptr || length == 0) return 0;
  const uint8_t c = data[0];
  if (c <= 0x80) {
    // A tiny atom takes the same kind as a one-byte integer, so both are read alike. Encode goes
    // by the value and writes 01 as one byte again.
    kind_ = 0x81;
    value_[0] = c;
    return 1;
  }
  uint64_t header = 1;
  uint64_t n = 0;
  uint16_t kind = c;
  if (c <= 0xA0) {
    n = c - 0x80u;
  } else if (c <= 0xCF) {
    n = c - 0xA0u;
  } else if (c <= 0xDF) {
    if (length < 2) return 0;
    header = 2;
    // Three bits of the token and the second byte form the length: D1 04 gives 0x104, which is
    // 260.
    n = (static_cast<uint64_t>(c & 0x07) << 8) | data[1];
    kind = static_cast<uint16_t>((c << 8) | data[1]);
  } else if (c <= 0xE3) {
    if (length < 4) return 0;
    header = 4;
    n = (static_cast<uint64_t>(data[1]) << 16) | (static_cast<uint64_t>(data[2]) << 8) | data[3];
    // Only the token byte enters the kind; the length goes to long_length_ below.
    kind = static_cast<uint16_t>(c << 8);
  } else {
    return 0;  // a control token, not an atom
  }
  // An atom that claims more bytes than there are is refused before any is read. The 64-bit sum
  // cannot overflow with a length of at most 24 bits.
  if (header + n > length) return 0;
  kind_ = kind;
  if (IsLong(kind_)) long_length_ = static_cast<uint32_t>(n);
  const uint8_t* bytes = data + header;
  // Integers of up to ten bytes are stored reversed. For longer ones only the kind is kept and the
  // value stays zero; OpalIntegerValue gives no result for those kinds.
  if (c <= 0x8A) {
    for (uint64_t i = 0; i < n; ++i) value_[i] = bytes[n - 1 - i];  // to little-endian
  } else if (c > 0xA0) {
    // A string longer than the store is cut, but its full length stays in the kind or in
    // long_length_. The return value also counts all its bytes, so the caller goes on at the next
    // token.
    std::memcpy(value_.data(), bytes, std::min<uint64_t>(n, kValueSize));
  }
  return static_cast<size_t>(header + n);
}

// --- lists -------------------------------------------------------------------

COpalList::COpalList(const COpalList& other) : COpalData() {
  // The elements are owned through base pointers, so Clone is needed to copy each with its real
  // type.
  for (const auto& element : other.elements_) elements_.push_back(element->Clone());
}

std::unique_ptr<COpalData> COpalList::Clone() const {
  return std::make_unique<COpalList>(*this);
}

size_t COpalList::EncodedSize() const {
  // The two bytes are StartList and EndList.
  size_t size = 2;
  for (const auto& element : elements_) size += element->EncodedSize();
  return size;
}

size_t COpalList::Encode(uint8_t* buffer, size_t capacity) const {
  const size_t size = EncodedSize();
  // This one check covers the whole list, since the size already includes the nested elements.
  if (capacity < size) return 0;
  size_t at = 0;
  buffer[at++] = kStartList;
  for (const auto& element : elements_) at += element->Encode(buffer + at, capacity - at);
  buffer[at++] = kEndList;
  return at;
}

namespace {

// Reads the element that begins at `data`: a list, a named value or an atom.
std::unique_ptr<COpalData> ParseElement(const uint8_t* data, size_t length, int depth,
                                        size_t* consumed);

}  // namespace

size_t COpalList::ParseAt(const uint8_t* data, size_t length, int depth) {
  // The qualified call empties the list even for a COpalMethodStatus, whose own Clear appends
  // three zeros that would stand before the parsed elements.
  COpalList::Clear();
  // The depth limit bounds the recursion, so deeply nested input cannot exhaust the stack.
  if (data == nullptr || length == 0 || data[0] != kStartList || depth >= kOpalMaxDepth) return 0;
  size_t at = 1;
  while (at < length) {
    // The EndList is counted as well: F0 00 00 00 F1 gives three atoms and returns 5.
    if (data[at] == kEndList) return at + 1;
    size_t consumed = 0;
    std::unique_ptr<COpalData> element = ParseElement(data + at, length - at, depth + 1, &consumed);
    if (!element) break;
    elements_.push_back(std::move(element));
    // ParseElement returns null when nothing was consumed, so each round moves on by at least one
    // byte.
    at += consumed;
  }
  COpalList::Clear();  // no EndList within the data, or an element that did not parse
  return 0;
}

// --- named values ------------------------------------------------------------

COpalNamePair::COpalNamePair(const COpalDataAtom& name, const COpalData& value)
    : name_(name), value_(value.Clone()) {}

void COpalNamePair::Clear() {
  name_.Clear();
  value_.reset();
}

std::unique_ptr<COpalData> COpalNamePair::Clone() const {
  auto copy = std::make_unique<COpalNamePair>();
  copy->name_ = name_;
  // A pair built by the default constructor has no value, and its copy has none either.
  if (value_) copy->value_ = value_->Clone();
  return copy;
}

size_t COpalNamePair::EncodedSize() const {
  return 2 + name_.EncodedSize() + (value_ ? value_->EncodedSize() : 0);
}

size_t COpalNamePair::Encode(uint8_t* buffer, size_t capacity) const {
  const size_t size = EncodedSize();
  if (capacity < size) return 0;
  size_t at = 0;
  buffer[at++] = kStartName;
  at += name_.Encode(buffer + at, capacity - at);
  if (value_) at += value_->Encode(buffer + at, capacity - at);
  buffer[at++] = kEndName;
  return at;
}

size_t COpalNamePair::ParseAt(const uint8_t* data, size_t length, int depth) {
  Clear();
  if (data == nullptr || length == 0 || data[0] != kStartName || depth >= kOpalMaxDepth) return 0;
  size_t at = 1;
  size_t consumed = name_.ParseAt(data + at, length - at, depth + 1);
  // The failed atom has emptied itself and the value was reset above, so no partial pair remains.
  if (consumed == 0) return 0;
  at += consumed;
  // ParseElement reads the first byte without a check, so it is called only when a byte is left.
  if (at < length) value_ = ParseElement(data + at, length - at, depth + 1, &consumed);
  // Without a call above, consumed still holds the name's length and must not be added again.
  if (value_) at += consumed;
  // A pair needs a name, a value and the EndName; if one is missing, the whole pair is dropped.
  if (!value_ || at >= length || data[at] != kEndName) {
    Clear();
    return 0;
  }
  return at + 1;
}

namespace {

std::unique_ptr<COpalData> ParseElement(const uint8_t* data, size_t length, int depth,
                                        size_t* consumed) {
  std::unique_ptr<COpalData> element;
  // The first byte decides the type. Anything but a list or name start is tried as an atom, which
  // itself refuses control tokens. The caller must supply at least one byte.
  if (data[0] == kStartList) {
    element = std::make_unique<COpalList>();
  } else if (data[0] == kStartName) {
    element = std::make_unique<COpalNamePair>();
  } else {
    element = std::make_unique<COpalDataAtom>();
  }
  *consumed = element->ParseAt(data, length, depth);
  // A null pointer is the one sign of failure, so callers need not look at the count.
  if (*consumed == 0) element.reset();
  return element;
}

}  // namespace

// --- status lists ------------------------------------------------------------

void COpalMethodStatus::Clear() {
  COpalList::Clear();
  // These zeros are the status list a command carries, encoded as F0 00 00 00 F1.
  for (int i = 0; i < 3; ++i) Append(std::make_unique<COpalDataAtom>(COpalDataAtom::Tiny(0)));
  // The kept status is separate from the zeros in the list: until an answer has been parsed it
  // reads FAIL, not success.
  status_ = kOpalStatusFail;
}

std::unique_ptr<COpalData> COpalMethodStatus::Clone() const {
  return std::make_unique<COpalMethodStatus>(*this);
}

// The status is the first element of [status, 0, 0]; a list that does not
// begin with an integer leaves FAIL.
size_t COpalMethodStatus::ParseAt(const uint8_t* data, size_t length, int depth) {
  status_ = kOpalStatusFail;
  size_t consumed = COpalList::ParseAt(data, length, depth);
  // An empty list, F0 F1, is well formed and returns 2, but the status remains FAIL.
  if (consumed == 0 || elements().empty()) return consumed;
  // OpalIntegerValue gives 0 for a nested list or a named value, and the cast keeps that 0 from
  // being taken for success.
  if (auto status = OpalIntegerValue(*elements().front());
      status && dynamic_cast<const COpalDataAtom*>(elements().front().get()) != nullptr) {
    status_ = *status;
  }
  return consumed;
}

// --- call payloads -----------------------------------------------------------

void COpalCmdPayload::Clear() {
  // status_ is left alone here, so ParseAt has to reset it by a call of its own.
  invoking_uid_.Clear();
  method_uid_.Clear();
  arguments_.Clear();
}

std::unique_ptr<COpalData> COpalCmdPayload::Clone() const {
  return std::make_unique<COpalCmdPayload>(*this);
}

size_t COpalCmdPayload::EncodedSize() const {
  // The two bytes are the Call and EndOfData tokens.
  return 2 + invoking_uid_.EncodedSize() + method_uid_.EncodedSize() + arguments_.EncodedSize() +
         status_.EncodedSize();
}

size_t COpalCmdPayload::Encode(uint8_t* buffer, size_t capacity) const {
  const size_t size = EncodedSize();
  if (capacity < size) return 0;
  size_t at = 0;
  // The order is fixed by the protocol: call token, invoking UID, method UID, arguments,
  // EndOfData, status list. ParseAt reads the same order.
  buffer[at++] = kCall;
  at += invoking_uid_.Encode(buffer + at, capacity - at);
  at += method_uid_.Encode(buffer + at, capacity - at);
  at += arguments_.Encode(buffer + at, capacity - at);
  buffer[at++] = kEndOfData;
  at += status_.Encode(buffer + at, capacity - at);
  return at;
}

size_t COpalCmdPayload::ParseAt(const uint8_t* data, size_t length, int depth) {
  Clear();
  status_.Clear();
  if (data == nullptr || length == 0 || data[0] != kCall) return 0;
  size_t at = 1;
  size_t consumed = invoking_uid_.ParseAt(data + at, length - at, depth + 1);
  // Each part is parsed only if the one before it succeeded; a 0 falls through to the common
  // cleanup below.
  if (consumed != 0) {
    at += consumed;
    consumed = method_uid_.ParseAt(data + at, length - at, depth + 1);
  }
  if (consumed != 0) {
    at += consumed;
    consumed = arguments_.ParseAt(data + at, length - at, depth + 1);
  }
  if (consumed != 0) {
    at += consumed + 1;  // the EndOfData, passed over unread
    // Passing over the EndOfData may lead beyond the data, so the position is checked before the
    // status list is read.
    consumed = at < length ? status_.ParseAt(data + at, length - at, depth + 1) : 0;
  }
  if (consumed == 0) {
    // A payload that failed halfway is emptied and its status is FAIL again, so nothing of it can
    // be mistaken for an answer.
    Clear();
    status_.Clear();
    return 0;
  }
  return at + consumed;
}

std::optional<uint32_t> OpalIntegerValue(const COpalData& element) {
  const auto* atom = dynamic_cast<const COpalDataAtom*>(&element);
  // Lists and named values count as 0 rather than as unreadable, so they do not make a caller
  // reject the whole answer.
  if (atom == nullptr) return 0;
  const auto& v = atom->value();
  auto low = [&v](int bytes) {
    uint32_t value = 0;
    // Puts the low-byte-first store together again: 00 10 00 00 gives 0x10 << 8, which is 4096.
    for (int i = 0; i < bytes; ++i) value |= static_cast<uint32_t>(v[i]) << (8 * i);
    return value;
  };
  switch (atom->kind()) {
    case 0x81:
    // A one-byte string is read as a number too.
    case 0xA1:
      return v[0];
    case 0x82:
      return low(2);
    case 0x83:
      return low(3);
    case 0x84:
    // An eight-byte integer yields its low four bytes.
    case 0x88:
      return low(4);
    default:
      break;
  }
  // Integers of nine or more bytes have no result, which differs from a 0; StartSession treats
  // such an argument as a refusal.
  if (atom->kind() >= 0x89 && atom->kind() <= 0xA0) return std::nullopt;
  return 0;
}

}  // namespace tolva
