/*
 * Plays the drive's side of the TCG conversation. Send unpacks a ComPacket, Call decodes and runs
 * the one method in it, and the wrapped answer waits in pending_ until a Receive on the base ComID
 * collects it, so a host alternates the two. Sessions, the try counter and the lock flags change
 * on the way, and Denies reports the resulting lock state. The public entry points take mu_, and
 * the functions they call rely on it being held. Changed configuration goes out through keep_.
 */
#include "sim/nvme_ssd/opal_tper.h"

#include <algorithm>
#include <cstdio>

#include "sim/nvme_ssd/nvme_defs.h"

namespace sim {

// One token of a received stream: an atom (integer or byte string), a list,
// or a named value (items: name, value).
struct OpalToken {
  // Selects the fields that count: an atom uses bytes or integer, depending on is_bytes, while a
  // list or named value uses items.
  enum Kind { kAtom, kList, kName } kind = kAtom;
  bool is_bytes = false;
  uint64_t integer = 0;
  std::vector<uint8_t> bytes;
  std::vector<OpalToken> items;

  bool IsUid(const std::array<uint8_t, 8>& uid) const {
    // The four-iterator form compares lengths too, so a shorter or longer byte string is simply
    // unequal.
    return kind == kAtom && is_bytes &&
           std::equal(bytes.begin(), bytes.end(), uid.begin(), uid.end());
  }
  bool IsInteger() const { return kind == kAtom && !is_bytes; }
};

namespace {

using Token = OpalToken;

constexpr uint8_t kTcgProtocol = 1;
constexpr uint16_t kDiscoveryComId = 0x0001;
constexpr size_t kHeaders = 56;  // ComPacket, Packet and SubPacket headers
// Bounds the recursion of ReadToken, so deeply nested lists from a host cannot exhaust the stack.
constexpr int kMostDepth = 16;

using Uid = std::array<uint8_t, 8>;
constexpr Uid kSmuid = {0, 0, 0, 0, 0, 0, 0, 0xFF};
constexpr Uid kStartSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
constexpr Uid kSyncSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x03};
constexpr Uid kLockingSp = {0, 0, 0x02, 0x05, 0, 0, 0, 0x02};
constexpr Uid kAdmin1 = {0, 0, 0, 0x09, 0, 0x01, 0, 0x01};
constexpr Uid kGlobalRange = {0, 0, 0x08, 0x02, 0, 0, 0, 0x01};
constexpr Uid kSet = {0, 0, 0, 0x06, 0, 0, 0, 0x17};

// Reads the token at d[*at]; false for a malformed stream or one that ends
// too early.
bool ReadToken(std::span<const uint8_t> d, size_t* at, int depth, Token* t) {
  // Needs a fresh token, since integers are shifted into it and list items appended. After a
  // failure *at and *t may be half advanced, so callers must drop both.
  if (*at >= d.size() || depth > kMostDepth) return false;
  const uint8_t c = d[*at];
  if (c == 0xF0) {
    t->kind = Token::kList;
    for (++*at; *at < d.size();) {
      // The list consumes its own end token; elsewhere 0xF1 is refused as no start of a token. F0
      // F1 is an empty list, and a list still open at the end of the data fails.
      if (d[*at] == 0xF1) {
        ++*at;
        return true;
      }
      Token element;
      if (!ReadToken(d, at, depth + 1, &element)) return false;
      t->items.push_back(std::move(element));
    }
    return false;
  }
  if (c == 0xF2) {
    t->kind = Token::kName;
    ++*at;
    // A named value that was read successfully has exactly two items, which lets NameOf and its
    // callers index them unchecked.
    t->items.resize(2);
    if (!ReadToken(d, at, depth + 1, &t->items[0]) || !ReadToken(d, at, depth + 1, &t->items[1]))
      return false;
    if (*at >= d.size() || d[*at] != 0xF3) return false;
    ++*at;
    return true;
  }
  if (c < 0x80) {  // tiny atom
    t->integer = c & 0x3F;
    ++*at;
    return true;
  }
  size_t header = 1, length = 0;
  const size_t left = d.size() - *at;
  // The low four bits are the length: 0xA8 starts an 8-byte string, such as a UID, and 0x84 a
  // 4-byte integer.
  if (c < 0xC0) {  // short atom
    length = c & 0x0F;
    t->is_bytes = c & 0x20;
  } else if (c < 0xE0) {  // medium atom
    header = 2;
    if (left < header) return false;
    // Eleven bits of length: D0 20 announces a string of 32 bytes, the size of a host challenge.
    length = size_t{c & 0x07u} << 8 | d[*at + 1];
    t->is_bytes = c & 0x10;
  } else if (c < 0xE4) {  // long atom
    header = 4;
    if (left < header) return false;
    length = size_t{d[*at + 1]} << 16 | size_t{d[*at + 2]} << 8 | d[*at + 3];
    t->is_bytes = c & 0x02;
  } else {
    return false;  // a control token where an atom belongs
  }
  // Each branch above has made sure that header fits in left, so the subtraction cannot wrap.
  if (length > left - header) return false;
  const uint8_t* value = d.data() + *at + header;
  if (t->is_bytes) {
    t->bytes.assign(value, value + length);
  } else {
    // More than eight bytes would shift the leading ones out of the 64-bit integer. A length of
    // zero reads as 0.
    if (length > 8) return false;
    for (size_t i = 0; i < length; ++i) t->integer = t->integer << 8 | value[i];
  }
  *at += header + length;
  return true;
}

// Overwrites bytes in place, highest first, so the vector must already reach at + size: 0x07FE in
// two bytes becomes 07 FE.
void PutBe(std::vector<uint8_t>* out, size_t at, uint64_t value, int size) {
  for (int i = 0; i < size; ++i)
    (*out)[at + i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
}

// Does no bounds check; the caller must ensure that four bytes follow at.
uint32_t Be32(std::span<const uint8_t> d, size_t at) {
  return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
}

void AppendUid(std::vector<uint8_t>* out, const Uid& uid) {
  out->push_back(0xA8);
  out->insert(out->end(), uid.begin(), uid.end());
}

void AppendU32(std::vector<uint8_t>* out, uint32_t value) {
  // Uses all four bytes even for small numbers: 1 becomes 84 00 00 00 01.
  out->push_back(0x84);
  for (int i = 3; i >= 0; --i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void AppendStatus(std::vector<uint8_t>* out, uint8_t status) {
  out->insert(out->end(), {0xF9, 0xF0, status, 0x00, 0x00, 0xF1});
}

// The session manager's answer: SyncSession [HostSessionID, SPSessionID]
// with the status; a refused start carries no arguments.
std::vector<uint8_t> SyncSession(uint8_t status, uint32_t host_number, uint32_t tper_number) {
  std::vector<uint8_t> out = {0xF8};
  AppendUid(&out, kSmuid);
  AppendUid(&out, kSyncSession);
  out.push_back(0xF0);
  if (status == kOpalSuccess) {
    AppendU32(&out, host_number);
    AppendU32(&out, tper_number);
  }
  out.push_back(0xF1);
  AppendStatus(&out, status);
  return out;
}

// A method's answer: an empty result list and the status.
std::vector<uint8_t> MethodAnswer(uint8_t status) {
  std::vector<uint8_t> out = {0xF0, 0xF1};
  AppendStatus(&out, status);
  return out;
}

// A named value's name as an integer, or -1.
int64_t NameOf(const Token& t) {
  // The kind is tested first because an atom has no items to index.
  if (t.kind != Token::kName || !t.items[0].IsInteger()) return -1;
  return static_cast<int64_t>(t.items[0].integer);
}

std::string Hex16(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%04X", value);
  return text;
}

}  // namespace

OpalTper::OpalTper(OpalConfig config, Keep keep, Log log)
    : config_(std::move(config)), keep_(std::move(keep)), log_(std::move(log)) {
  // A TPer is made when its SSD is opened, which is its power-on.
  if (config_.lock_on_reset && !(config_.read_locked && config_.write_locked)) {
    // Both flags are set together, and the state is kept only if one of them was still clear.
    config_.read_locked = config_.write_locked = true;
    if (keep_) keep_(config_);
  }
}

OpalConfig OpalTper::config() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

bool OpalTper::Denies(bool write) const {
  std::lock_guard<std::mutex> lock(mu_);
  // With locking disabled the flags have no effect. Otherwise each direction has its own flag, so
  // a range that is only write locked can still be read.
  return config_.locking_enabled && (write ? config_.write_locked : config_.read_locked);
}

// The pointer leads into config_, so it is good only while mu_ is held.
const OpalAnswer* OpalTper::Forced(const std::string& method) const {
  auto it = config_.answers.find(method);
  return it == config_.answers.end() ? nullptr : &it->second;
}

void OpalTper::Note(const std::string& line) const {
  // Send and Receive log with mu_ held, so the log function must not call back into this object:
  // the mutex is not recursive.
  if (log_) log_(line);
}

uint16_t OpalTper::Receive(uint8_t protocol, uint16_t specific, uint32_t, std::span<uint8_t> data) {
  std::lock_guard<std::mutex> lock(mu_);
  // Cleared before anything else, so a refused request returns zeros and a short answer is
  // followed by zeros.
  std::fill(data.begin(), data.end(), 0);
  const std::string head = "receive protocol " + std::to_string(protocol) + " comid " +
                           Hex16(specific) + " " + std::to_string(data.size()) + " bytes";
  if (protocol == 0) {  // the supported protocols: 0 and 1
    // Bytes 6 and 7 hold the list length, 2; the two protocol numbers follow.
    const uint8_t list[] = {0, 0, 0, 0, 0, 0, 0, 2, 0x00, 0x01};
    std::copy_n(list, std::min(sizeof(list), data.size()), data.begin());
    Note(head + ": supported protocols");
    return nvme::kSuccess;
  }
  if (protocol != kTcgProtocol) return nvme::kInvalidField;
  if (specific == kDiscoveryComId) {
    const OpalAnswer* forced = Forced("Discovery");
    if (forced && forced->status) {
      Note(head + ": level 0 discovery, failed");
      return *forced->status;
    }
    Discovery(data);
    Note(head + ": level 0 discovery");
    return nvme::kSuccess;
  }
  if (specific != config_.base_comid) return nvme::kInvalidField;
  // With nothing waiting the host gets a bare ComPacket header that announces no data. An answer
  // is handed out once, so a second Receive gets that header too.
  std::vector<uint8_t> answer = pending_.empty() ? ComPacket({}, 0, 0) : pending_;
  pending_.clear();
  std::copy_n(answer.begin(), std::min(answer.size(), data.size()), data.begin());
  Note(head);
  return nvme::kSuccess;
}

void OpalTper::Discovery(std::span<uint8_t> data) const {
  std::vector<uint8_t> d(48, 0);
  PutBe(&d, 4, 1, 4);  // data structure revision
  // Appends a zeroed descriptor, fills its 4-byte header and returns where its data begins; the
  // offsets used below count from there.
  auto descriptor = [&d](uint16_t code, size_t length) {
    size_t at = d.size();
    d.resize(at + 4 + length, 0);
    PutBe(&d, at, code, 2);
    d[at + 2] = 0x10;  // version 1
    d[at + 3] = static_cast<uint8_t>(length);
    return at + 4;
  };
  for (const std::string& f : config_.features) {
    if (f == "tper") {
      d[descriptor(0x0001, 12)] = 0x11;  // sync and streaming
    } else if (f == "locking") {
      // An enabled, locked drive reports 0x01 + 0x02 + 0x04 + 0x08 = 0x0F, an enabled, unlocked
      // one 0x0B.
      d[descriptor(0x0002, 12)] = static_cast<uint8_t>(0x01 | (config_.locking_enabled ? 0x02 : 0) |
                                                       (config_.locked() ? 0x04 : 0) | 0x08);
    } else if (f == "geometry") {
      size_t at = descriptor(0x0003, 28);
      d[at] = 1;
      // Blocks of 512 bytes, aligned to 8 blocks, that is 4096 bytes.
      PutBe(&d, at + 8, 512, 4);
      PutBe(&d, at + 12, 8, 8);
    } else if (f == "enterprise") {
      size_t at = descriptor(0x0100, 16);
      PutBe(&d, at, config_.enterprise_comid, 2);
      PutBe(&d, at + 2, 1, 2);
    } else if (f == "opal1") {
      size_t at = descriptor(0x0200, 12);
      PutBe(&d, at, config_.opal1_comid, 2);
      PutBe(&d, at + 2, 1, 2);
    } else if (f == "opal2") {
      size_t at = descriptor(0x0203, 16);
      PutBe(&d, at, config_.base_comid, 2);
      PutBe(&d, at + 2, 1, 2);
      PutBe(&d, at + 5, 4, 2);  // Locking SP admins
      PutBe(&d, at + 7, 8, 2);  // Locking SP users
    }
  }
  // The length leaves out its own four bytes and is known only after the last descriptor. The
  // default features give 48 + 16 + 16 + 20 = 100 bytes, so 96 is written.
  PutBe(&d, 0, d.size() - 4, 4);
  const OpalAnswer* forced = Forced("Discovery");
  if (forced && forced->payload) d = *forced->payload;
  // Applies to a forced payload as well. Receive has already zeroed the buffer, so shortening the
  // copy leaves zeros from the cut on, while the length field keeps its full value.
  if (forced && forced->cut && *forced->cut < d.size()) d.resize(*forced->cut);
  std::copy_n(d.begin(), std::min(d.size(), data.size()), data.begin());
}

uint16_t OpalTper::Send(uint8_t protocol, uint16_t specific, uint32_t,
                        std::span<const uint8_t> data) {
  if (protocol != kTcgProtocol) return nvme::kInvalidField;
  std::lock_guard<std::mutex> lock(mu_);
  if (specific != config_.base_comid) return nvme::kInvalidField;
  std::string what = "unreadable ComPacket";
  // A new packet discards an uncollected answer, even if the packet itself proves unreadable.
  pending_.clear();
  if (data.size() >= kHeaders) {
    const uint32_t tsn = Be32(data, 20), hsn = Be32(data, 24);
    // The host's length is limited to what arrived, which keeps subspan in range: a 512-byte
    // transfer yields at most 456 bytes of payload.
    const size_t length = std::min<size_t>(Be32(data, 52), data.size() - kHeaders);
    std::optional<std::vector<uint8_t>> payload =
        Call(data.subspan(kHeaders, length), tsn, hsn, &what);
    // The answer goes out in the packet's own session.
    if (payload) pending_ = ComPacket(*payload, tsn, hsn);
  }
  Note("send protocol " + std::to_string(protocol) + " comid " + Hex16(specific) + " " +
       std::to_string(data.size()) + " bytes: " + what);
  // The transfer succeeds at the NVMe level even if the method failed; the host learns of that
  // from the status in the answer, or from an empty ComPacket.
  return nvme::kSuccess;
}

std::optional<std::vector<uint8_t>> OpalTper::Call(std::span<const uint8_t> payload, uint32_t tsn,
                                                   uint32_t hsn, std::string* what) {
  if (payload.empty()) return std::nullopt;
  // Both numbers must match the open session, so a packet with the numbers of an ended one counts
  // as outside.
  const bool in_session = session_ && tsn == session_->tper_number && hsn == session_->host_number;
  if (payload[0] == 0xFA) {
    *what = "EndSession";
    if (!in_session) {
      *what += " of no open session";
      return std::nullopt;
    }
    // Closed before the test answer is looked up, so a forced payload does not keep the session
    // open.
    session_.reset();
    const OpalAnswer* forced = Forced("EndSession");
    if (forced && forced->payload) return *forced->payload;
    return std::vector<uint8_t>{0xFA};
  }
  size_t at = 0;
  Token invoking, method, arguments;
  // Expects F8, invoking UID, method UID, argument list and F9, in that order. The conditions run
  // left to right, so at steps past F8 only once that byte has been checked; the status list after
  // F9 is not read.
  if (payload[0] != 0xF8 || !ReadToken(payload, &(++at), 0, &invoking) ||
      !ReadToken(payload, &at, 0, &method) || !ReadToken(payload, &at, 0, &arguments) ||
      arguments.kind != Token::kList || at >= payload.size() || payload[at] != 0xF9) {
    *what = "malformed method call";
    return std::nullopt;
  }
  // Comes before the session test, as this is the call that opens a session and its packet cannot
  // belong to one yet.
  if (invoking.IsUid(kSmuid) && method.IsUid(kStartSession)) {
    *what = "StartSession";
    return StartSession(arguments, what);
  }
  if (!in_session) {
    *what = "method call outside a session";
    return std::nullopt;
  }
  if (invoking.IsUid(kGlobalRange) && method.IsUid(kSet)) {
    *what = "Set";
    return SetGlobalRange(arguments, what);
  }
  *what = "unsupported method";
  return MethodAnswer(kOpalInvalidParameter);
}

std::vector<uint8_t> OpalTper::StartSession(const OpalToken& arguments, std::string* what) {
  const OpalAnswer* forced = Forced("StartSession");
  // A forced payload goes out without opening a session, whatever it claims to the host.
  if (forced && forced->payload) return *forced->payload;
  auto refuse = [what](uint8_t status) {
    *what += " refused, status " + std::to_string(status);
    return SyncSession(status, 0, 0);
  };
  if (forced && forced->status) return refuse(*forced->status);
  const auto& args = arguments.items;
  // Three positional arguments come first: the host's session number, the SP and the write flag.
  // The number is stored in 32 bits, hence the upper bound.
  if (args.size() < 3 || !args[0].IsInteger() || !args[2].IsInteger() ||
      args[0].integer > 0xFFFFFFFF)
    return refuse(kOpalInvalidParameter);
  const OpalToken* challenge = nullptr;
  const OpalToken* authority = nullptr;
  for (size_t i = 3; i < args.size(); ++i) {
    // Name 0 is the challenge and 3 the authority; other names are skipped, and of duplicates the
    // last one counts.
    if (NameOf(args[i]) == 0) challenge = &args[i].items[1];
    if (NameOf(args[i]) == 3) authority = &args[i].items[1];
  }
  if (!args[1].IsUid(kLockingSp)) return refuse(kOpalInvalidParameter);
  // There is one session at a time. This comes before the credential check, so an attempt made
  // while busy does not count as a wrong try.
  if (session_) return refuse(kOpalSpBusy);
  const bool admin = authority != nullptr;
  if (admin) {
    if (!authority->IsUid(kAdmin1)) return refuse(kOpalNotAuthorized);
    // Tested before the key is compared, so at the limit even the right key is refused. With a
    // limit of 3, three misses are answered as not authorized and the fourth attempt as locked
    // out.
    if (config_.try_limit != 0 && config_.tries >= config_.try_limit)
      return refuse(kOpalAuthorityLockedOut);
    const bool matches = challenge != nullptr && challenge->kind == OpalToken::kAtom &&
                         challenge->is_bytes &&
                         std::equal(challenge->bytes.begin(), challenge->bytes.end(),
                                    config_.admin1_key.begin(), config_.admin1_key.end());
    if (!matches) {
      // A missing challenge or one of the wrong length counts as well. The new count is kept at
      // once, so it can outlast this object.
      ++config_.tries;
      if (keep_) keep_(config_);
      return refuse(kOpalNotAuthorized);
    }
    if (config_.tries != 0) {
      config_.tries = 0;
      if (keep_) keep_(config_);
    }
  }
  // Without an authority the session opens as Anybody, whose Set calls SetGlobalRange refuses.
  session_ = Session{next_tper_number_++, static_cast<uint32_t>(args[0].integer),
                     args[2].integer != 0, admin};
  *what += " as " + std::string(admin ? "Admin1" : "Anybody") + ", session " +
           std::to_string(session_->tper_number);
  return SyncSession(kOpalSuccess, session_->host_number, session_->tper_number);
}

std::vector<uint8_t> OpalTper::SetGlobalRange(const OpalToken& arguments, std::string* what) {
  auto answer = [what](uint8_t status) {
    *what += " status " + std::to_string(status);
    return MethodAnswer(status);
  };
  const OpalAnswer* forced = Forced("Set");
  if (forced && forced->payload) return *forced->payload;
  if (forced && forced->status) return answer(*forced->status);
  // Call has matched the packet to an open session, so session_ is set here. Changing the locks
  // takes both a write session and Admin1.
  if (!session_->write || !session_->admin) return answer(kOpalNotAuthorized);
  // Collected first and applied after the loops, so a bad column late in the list leaves the range
  // as it was.
  std::optional<bool> read_locked, write_locked;
  for (const OpalToken& arg : arguments.items) {
    if (NameOf(arg) != 1 || arg.items[1].kind != OpalToken::kList)
      return answer(kOpalInvalidParameter);
    for (const OpalToken& column : arg.items[1].items) {
      const int64_t name = NameOf(column);
      if (name < 0 || !column.items[1].IsInteger()) return answer(kOpalInvalidParameter);
      // Column 7 is the read lock and 8 the write lock; a column that is not sent keeps its
      // present state.
      if (name == 7) read_locked = column.items[1].integer != 0;
      if (name == 8) write_locked = column.items[1].integer != 0;
    }
  }
  if (read_locked) config_.read_locked = *read_locked;
  if (write_locked) config_.write_locked = *write_locked;
  if (keep_) keep_(config_);
  *what += std::string(" global range ") + (config_.locked() ? "locked" : "unlocked");
  return answer(kOpalSuccess);
}

std::vector<uint8_t> OpalTper::ComPacket(const std::vector<uint8_t>& payload, uint32_t tsn,
                                         uint32_t hsn) const {
  if (payload.empty()) {
    // Only the 20-byte outer header, with its length left at zero.
    std::vector<uint8_t> empty(20, 0);
    PutBe(&empty, 4, config_.base_comid, 2);
    return empty;
  }
  // Rounded up to a multiple of four. A successful SyncSession has 37 bytes and takes 40, so the
  // ComPacket length is 96 - 20 = 76 and the Packet length 12 + 40 = 52.
  const size_t padded = (payload.size() + 3) / 4 * 4;
  std::vector<uint8_t> out(kHeaders + padded, 0);
  PutBe(&out, 4, config_.base_comid, 2);
  PutBe(&out, 16, out.size() - 20, 4);
  PutBe(&out, 20, tsn, 4);
  PutBe(&out, 24, hsn, 4);
  PutBe(&out, 40, 12 + padded, 4);
  // The SubPacket length is the unpadded one, 37 in that example, so the reader can tell the
  // payload from the padding.
  PutBe(&out, 52, payload.size(), 4);
  std::copy(payload.begin(), payload.end(), out.begin() + kHeaders);
  return out;
}

}  // namespace sim
