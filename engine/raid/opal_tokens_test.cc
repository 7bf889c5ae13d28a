/*
 * Checks the token classes and the frames built from them in both directions, with expected bytes
 * written out by hand. Atoms are encoded and parsed alone first, then whole command frames are
 * serialized and compared at fixed offsets: lengths at 16, 40 and 52, tokens from 56. For the
 * other direction, AnswerBuffer wraps a payload as a received ComPacket, and SyncSessionPayload
 * supplies the tokens around a session answer's arguments. The last two tests feed seeded random
 * input to the parsers and rely largely on a sanitizer to notice a bad access.
 */
#include "engine/raid/opal_tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <vector>

#include "engine/raid/opal_commands.h"
#include "engine/raid/opal_pwd_hash.h"

namespace tolva {
namespace {

using Bytes = std::vector<uint8_t>;

// Sizes the buffer to exactly EncodedSize(), so an Encode that disagrees with that size in either
// direction fails the expectation. It is EXPECT and not ASSERT because a fatal gtest assertion
// needs a function returning void.
Bytes EncodeAll(const COpalData& data) {
  Bytes out(data.EncodedSize());
  EXPECT_EQ(data.Encode(out.data(), out.size()), out.size());
  return out;
}

// Reads a big-endian length or session number. Nothing checks the range, so at + 3 must lie inside
// the buffer.
uint32_t Be32At(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Returns the whole 4096-byte buffer, not just the frame; the frame's length goes to *written, and
// a test must compare that separately.
Bytes Serialize(COpalCommand* command, size_t* written) {
  Bytes buffer(4096, 0);
  *written = command->Serialize(buffer.data(), buffer.size());
  return buffer;
}

TEST(OpalTokens, AtomsAreWrittenByKind) {
  EXPECT_EQ(EncodeAll(COpalDataAtom::U32(257)), (Bytes{0x84, 0x00, 0x00, 0x01, 0x01}));
  EXPECT_EQ(EncodeAll(COpalDataAtom::Tiny(1)), (Bytes{0x01}));
  // The three lengths straddle a change of header. 15 bytes still fit a one-byte header, 0xA0 + 15
  // = 0xAF, while 16 needs the two-byte medium header 0xD0 0x10. 32 is the most an atom stores, so
  // the 33-byte string below has to give an empty atom of kind 0.
  Bytes s32(32, 7), s16(16, 7), s15(15, 7);
  Bytes e32 = {0xD0, 0x20};
  e32.insert(e32.end(), s32.begin(), s32.end());
  Bytes e16 = {0xD0, 0x10};
  e16.insert(e16.end(), s16.begin(), s16.end());
  Bytes e15 = {0xAF};
  e15.insert(e15.end(), s15.begin(), s15.end());
  EXPECT_EQ(EncodeAll(COpalDataAtom(std::span<const uint8_t>(s32))), e32);
  EXPECT_EQ(EncodeAll(COpalDataAtom(std::span<const uint8_t>(s16))), e16);
  EXPECT_EQ(EncodeAll(COpalDataAtom(std::span<const uint8_t>(s15))), e15);
  Bytes s33(33, 7);
  EXPECT_EQ(COpalDataAtom(std::span<const uint8_t>(s33)).kind(), 0);
  // A U32 atom takes five bytes, the header 0x84 and four of value, so a capacity of four is one
  // short and nothing may be written.
  uint8_t small[4];
  EXPECT_EQ(COpalDataAtom::U32(1).Encode(small, 4), 0u);
}

TEST(OpalTokens, AtomsAreReadByFirstByte) {
  struct Case {
    Bytes wire;
    size_t consumed;
    uint16_t kind;
    uint32_t value;
  };
  // A tiny atom such as 0x05 reads back with kind 0x81, the same as a one-byte integer. Integers
  // are turned round to little-endian, byte strings keep their wire order: 0x82 0x12 0x34 gives
  // 0x1234, but 0xA2 0xBE 0xEF gives 0xEFBE when its bytes are read as little-endian. A medium
  // atom's kind includes its length (0xD002), the long atom's is plain 0xE000.
  const std::vector<Case> cases = {
      {{0x05}, 1, 0x81, 5},
      {{0x81, 0x44}, 2, 0x81, 0x44},
      {{0x82, 0x12, 0x34}, 3, 0x82, 0x1234},
      {{0x84, 0x00, 0x00, 0x10, 0x00}, 5, 0x84, 0x1000},
      {{0xA2, 0xBE, 0xEF}, 3, 0xA2, 0xEFBE},
      {{0xD0, 0x02, 0x11, 0x22}, 4, 0xD002, 0x2211},
      {{0xE0, 0x00, 0x00, 0x01, 0x33}, 5, 0xE000, 0x33},
  };
  for (const Case& c : cases) {
    COpalDataAtom atom;
    EXPECT_EQ(atom.Parse(c.wire.data(), c.wire.size()), c.consumed);
    EXPECT_EQ(atom.kind(), c.kind);
    uint32_t value = 0;
    // Puts the first four stored bytes together, lowest first, whatever the atom's kind. Bytes
    // past a shorter value must therefore be zero for the comparison to hold.
    for (int i = 0; i < 4; ++i) value |= uint32_t{atom.value()[i]} << (8 * i);
    EXPECT_EQ(value, c.value);
  }
}

TEST(OpalCommands, LockGlobalRangeFrame) {
  CLockGlobalRange command(257, 0x1000, 0x07FE);
  command.Build(false, false);
  size_t written = 0;
  Bytes b = Serialize(&command, &written);
  EXPECT_EQ(written, 96u);
  EXPECT_EQ(b[4], 0x07);
  EXPECT_EQ(b[5], 0xFE);
  // Each length counts the bytes after its own header, up to the end of the frame: 96 - 20 = 76 at
  // 16, 96 - 44 = 52 at 40 and 96 - 56 = 40 at 52. The TPer's session number comes before the
  // host's, the reverse of the constructor's argument order.
  EXPECT_EQ(Be32At(b, 16), 76u);
  EXPECT_EQ(Be32At(b, 20), 0x1000u);
  EXPECT_EQ(Be32At(b, 24), 257u);
  EXPECT_EQ(Be32At(b, 40), 52u);
  EXPECT_EQ(Be32At(b, 52), 40u);
  const Bytes body = {0xF8, 0xA8, 0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x01,
                      0xA8, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x17, 0xF0,
                      0xF2, 0x01, 0xF0, 0xF2, 0x07, 0x00, 0xF3, 0xF2, 0x08, 0x00,
                      0xF3, 0xF1, 0xF3, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
  EXPECT_EQ(Bytes(b.begin() + 56, b.begin() + 96), body);
  // One byte less than the 96 the frame needs: Serialize must refuse with 0 and not cut the frame
  // short.
  Bytes tiny(95);
  EXPECT_EQ(command.Serialize(tiny.data(), tiny.size()), 0u);
}

TEST(OpalCommands, StartSessionFrameWithAndWithoutCredential) {
  COpalPwdHash_Win32 hash;
  struct Case {
    const char* credential;
    size_t written, packet, compacket, body;
  };
  // The body length at 52 is exact, while the two outer lengths and the size written include
  // padding to a multiple of four. With a credential, 56 + 91 = 147 becomes 148, so 148 - 44 = 104
  // and 148 - 20 = 128. Without one, 56 + 54 = 110 becomes 112. The 37 bytes between the bodies
  // are one named value: two name tokens, a one-byte name and a 32-byte string with its two-byte
  // header. An empty credential must give the same sizes as a null one.
  for (const Case& c : {Case{"TestKey123", 148, 104, 128, 91}, Case{"", 112, 68, 92, 54},
                        Case{nullptr, 112, 68, 92, 54}}) {
    CCmdStartSession command(0x07FE);
    ASSERT_TRUE(command.Build(257, kUidLockingSp, kUidAdmin1, true, c.credential, &hash));
    size_t written = 0;
    Bytes b = Serialize(&command, &written);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(Be32At(b, 16), c.compacket);
    EXPECT_EQ(Be32At(b, 20), 0u);
    EXPECT_EQ(Be32At(b, 24), 0u);
    EXPECT_EQ(Be32At(b, 40), c.packet);
    EXPECT_EQ(Be32At(b, 52), c.body);
    // HostSessionID, Locking SP, write true.
    const Bytes args = {0xF0, 0x84, 0x00, 0x00, 0x01, 0x01, 0xA8, 0,
                        0,    0x02, 0x05, 0,    0,    0,    0x02, 0x01};
    // The arguments start at 75, after the Call token and two nine-byte UID atoms: 56 + 1 + 9 + 9.
    EXPECT_EQ(Bytes(b.begin() + 75, b.begin() + 91), args);
    // Admin1 named as HostSigningAuthority at the end of the arguments.
    const Bytes authority = {0xF2, 0x03, 0xA8, 0, 0, 0, 0x09, 0, 0x01, 0, 0x01, 0xF3, 0xF1, 0xF9};
    // Steps back over the five bytes of the closing status list, so the compared range ends with
    // EndOfData. Working from the end makes the check independent of whether a credential comes
    // before the authority.
    const size_t end = 56 + c.body - 5;
    EXPECT_EQ(Bytes(b.begin() + end - authority.size(), b.begin() + end), authority);
  }
}

// Reports failure without touching the output buffer, which lets the test reach the error path of
// Build.
class FailingTokenHash : public COpalPwdHash {
 public:
  int DeriveKeyBuffer(const uint8_t*, size_t, uint32_t, const uint8_t*, size_t, uint8_t*,
                      size_t) override {
    return -1;
  }
};

TEST(OpalCommands, StartSessionRefusesToBuildWhenTheHashFails) {
  FailingTokenHash hash;
  CCmdStartSession command(0x07FE);
  EXPECT_FALSE(command.Build(257, kUidLockingSp, kUidAdmin1, true, "TestKey123", &hash));
  // A false return is not enough: the argument list must be empty too, so no half-built call stays
  // in the payload.
  EXPECT_TRUE(command.payload().arguments().elements().empty());
}

TEST(OpalCommands, EndSessionFrame) {
  CCmdEndSession command(257, 0x1000, 0x07FE);
  Bytes b(4096, 0xEE);
  std::fill(b.begin(), b.begin() + 60, 0);
  // The return value counts the single EndOfSession byte, 56 + 1 = 57, but the outer lengths reach
  // to the padded end at 60: 60 - 20 = 40 and 60 - 44 = 16. The first 60 bytes are zeroed
  // beforehand and the rest hold 0xEE, so the three padding bytes lie in the zeroed part.
  EXPECT_EQ(command.Serialize(b.data(), b.size()), 57u);
  EXPECT_EQ(Be32At(b, 16), 40u);
  EXPECT_EQ(Be32At(b, 40), 16u);
  EXPECT_EQ(Be32At(b, 52), 1u);
  EXPECT_EQ(b[56], 0xFA);
}

// An answer: ComPacket length in bytes 16-19 and the payload at 56.
Bytes AnswerBuffer(const Bytes& payload) {
  Bytes b(4096, 0);
  // The 36 covers the header bytes from 20 to 55, which the ComPacket length includes. The lengths
  // at 40 and 52 stay zero, and well-formed answers must still be read. The payload may be at most
  // 4096 - 56 = 4040 bytes, or the copy below runs past the buffer.
  const uint32_t compacket = static_cast<uint32_t>(36 + payload.size());
  for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<uint8_t>(compacket >> (8 * (3 - i)));
  std::copy(payload.begin(), payload.end(), b.begin() + 56);
  return b;
}

// Takes the arguments without their list tokens, since StartList ends the prefix and EndList opens
// the tail. The wrapping adds 20 bytes before and 7 after, and the status it carries is 0.
Bytes SyncSessionPayload(const Bytes& args) {
  Bytes p = {0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x03, 0xF0};
  p.insert(p.end(), args.begin(), args.end());
  const Bytes tail = {0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1};
  p.insert(p.end(), tail.begin(), tail.end());
  return p;
}

TEST(OpalResponses, SessionAnswerGivesTheTPerSession) {
  // The arguments are the host's number 257 and then the TPer's 0x1000, and the second is what
  // comes back. When that second number equals the host number passed in, the result is 0. A
  // nine-byte integer (0x89) gives no value at all, although the answer parses and its status is
  // 0.
  COpalSessionResp answer(
      AnswerBuffer(SyncSessionPayload({0x84, 0, 0, 1, 1, 0x84, 0, 0, 0x10, 0})));
  EXPECT_EQ(answer.MethodStatus(), 0u);
  EXPECT_EQ(answer.SessionNumber(257), 4096u);
  COpalSessionResp same(AnswerBuffer(SyncSessionPayload({0x84, 0, 0, 1, 1, 0x84, 0, 0, 1, 1})));
  EXPECT_EQ(same.SessionNumber(257), 0u);
  COpalSessionResp unsupported(
      AnswerBuffer(SyncSessionPayload({0x84, 0, 0, 1, 1, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9})));
  EXPECT_EQ(unsupported.MethodStatus(), 0u);
  EXPECT_FALSE(unsupported.SessionNumber(257).has_value());
}

TEST(OpalResponses, MethodAnswerStatus) {
  struct Case {
    Bytes payload;
    uint32_t status;
  };
  // The result list may be absent, as in the third case, which starts at EndOfData and still
  // yields 0x12. Without EndOfData the status list is not accepted and FAIL remains, as it does
  // for an empty payload.
  const std::vector<Case> cases = {
      {{0xF0, 0xF1, 0xF9, 0xF0, 0x00, 0x00, 0x00, 0xF1}, 0},
      {{0xF0, 0xF1, 0xF9, 0xF0, 0x01, 0x00, 0x00, 0xF1}, 1},
      {{0xF9, 0xF0, 0x12, 0x00, 0x00, 0xF1}, 0x12},
      {{0xF0, 0xF1, 0xF0, 0x00, 0x00, 0x00, 0xF1}, kOpalStatusFail},
      {{}, kOpalStatusFail},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(COpalMethodResp(AnswerBuffer(c.payload)).MethodStatus(), c.status);
  }
}

// Answers a drive may send by mistake: each keeps the status FAIL and reads
// nothing beyond the received bytes.
TEST(OpalResponses, MalformedAnswersFail) {
  Bytes deep(200, 0xF0);
  // The buffers stay 4096 bytes long with zeros after the payload, so a cut answer is marked as
  // short by its ComPacket length alone.
  const std::vector<Bytes> session_payloads = {
      {0xF0, 0xF1},        // no Call
      {0xF8},              // cut after Call
      {0xF8, 0xA8, 0, 0},  // UID cut short
      {0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x03, 0xF0, 0x84, 0},
      SyncSessionPayload({0xD7, 0xFF, 1, 2}),        // medium length beyond the data
      SyncSessionPayload({0xE3, 0xFF, 0xFF, 0xFF}),  // long length beyond the data
      SyncSessionPayload({0xF2, 0x01, 0x02}),        // named value without EndName
      SyncSessionPayload({0xF3}),                    // a stray token
      SyncSessionPayload(deep),                      // nesting too deep
  };
  for (const Bytes& p : session_payloads) {
    COpalSessionResp answer(AnswerBuffer(p));
    EXPECT_EQ(answer.MethodStatus(), kOpalStatusFail);
  }
  // The ComPacket length claims more than was received.
  Bytes huge = AnswerBuffer(SyncSessionPayload({0x84, 0, 0, 1, 1}));
  // Setting the top length byte claims more than four billion bytes, while the 70 received end 14
  // bytes into the payload, inside the method UID. The ten-byte answer after it is too short even
  // to contain the length field.
  huge[16] = 0xFF;
  huge.resize(70);
  EXPECT_EQ(COpalSessionResp(huge).MethodStatus(), kOpalStatusFail);
  EXPECT_EQ(COpalMethodResp(Bytes(10, 0xFF)).MethodStatus(), kOpalStatusFail);
}

TEST(OpalResponses, StringsLongerThanTheStoreAreSkippedWhole) {
  // The first argument is a 40-byte string, more than the 32 an atom stores. The parse must still
  // advance by all 42 bytes, header included; stopping after the stored part would take string
  // bytes for the next token and lose the session number 0x2000.
  Bytes args = {0xD0, 40};
  args.insert(args.end(), 40, 0x5A);
  args.insert(args.end(), {0x84, 0, 0, 0x20, 0});
  COpalSessionResp answer(AnswerBuffer(SyncSessionPayload(args)));
  EXPECT_EQ(answer.MethodStatus(), 0u);
  EXPECT_EQ(answer.SessionNumber(257), 0x2000u);
}

// Random changes to well-formed answers must never read or write out of
// bounds (run under the sanitizer tree).
TEST(OpalResponses, SurvivesRandomAnswers) {
  std::mt19937 random(19);
  const Bytes seeds[] = {SyncSessionPayload({0x84, 0, 0, 1, 1, 0x84, 0, 0, 0x10, 0}),
                         {0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x07, 0x00, 0xF3, 0xF1, 0xF3, 0xF1, 0xF9,
                          0xF0, 0x00, 0x00, 0x00, 0xF1}};
  for (int round = 0; round < 20000; ++round) {
    Bytes payload = seeds[round % 2];
    const int changes = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < changes; ++i) {
      payload[random() % payload.size()] = static_cast<uint8_t>(random());
    }
    // Cuts to a length from 0 up to the full size, so an empty payload and an uncut one both
    // occur. The answer is then trimmed to end with the payload.
    payload.resize(random() % (payload.size() + 1));
    Bytes answer = AnswerBuffer(payload);
    answer.resize(56 + payload.size());
    // SessionNumber is called whatever the status, so it has to cope with an answer whose parse
    // failed. Results are not compared; the test is about surviving the input.
    COpalSessionResp session(answer);
    (void)session.SessionNumber(257);
    COpalMethodResp method(answer);
    (void)method.MethodStatus();
  }
}

// Token streams as a drive might build them, right or wrong: nested deeper
// than the parser follows, atoms of every header form with lengths that may
// run past the data, stray control tokens. Whatever the stream, a parse
// reads only the bytes it was given, consumes no more than them, and a
// stream cut short of what a full parse consumed parses to nothing.
class TokenStreams {
 public:
  explicit TokenStreams(uint32_t seed) : random_(seed) {}

  Bytes Element(int depth) {
    Bytes out;
    Append(&out, depth);
    return out;
  }

 private:
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }

  void Append(Bytes* out, int depth) {
    // Past depth 20 the draw is limited to the six cases that do not recurse, which ends the
    // recursion yet goes deeper than the 16 levels a parse follows. Below that, an element draws
    // on average 2/9 × 2 + 1/9 × 2 = 2/3 of a further one, so streams tend to end by themselves.
    switch (Below(depth > 20 ? 6 : 9)) {
      case 0:
        out->push_back(static_cast<uint8_t>(Below(0x81)));  // tiny
        break;
      case 1: {
        const uint8_t c = static_cast<uint8_t>(0x81 + Below(0x4F));  // short, 0x81 to 0xCF
        out->push_back(c);
        // The data length is counted from 0x80 for integers and from 0xA0 for strings: 0xA0 itself
        // brings 32 bytes, 0xCF brings 47.
        Fill(out, c <= 0xA0 ? c - 0x80 : c - 0xA0);
        break;
      }
      case 2: {
        const uint32_t n = Below(Below(8) == 0 ? 2048 : 64);
        // The length has 11 bits, the top three in the header byte and the rest in the next one;
        // bit 3 is drawn at random. One time in eight it may reach 2047, far beyond what an atom
        // stores.
        out->push_back(static_cast<uint8_t>(0xD0 | (Below(2) << 3) | (n >> 8)));
        out->push_back(static_cast<uint8_t>(n));
        Fill(out, n);
        break;
      }
      case 3: {
        // One time in eight the header claims 0xFFFFFF bytes while at most 100 follow, so the
        // parser meets a length far past its data.
        const uint32_t n = Below(8) == 0 ? 0xFFFFFF : Below(100);
        out->insert(out->end(),
                    {static_cast<uint8_t>(0xE0 + Below(4)), static_cast<uint8_t>(n >> 16),
                     static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        Fill(out, std::min<uint32_t>(n, 100));
        break;
      }
      case 4:
        out->push_back(static_cast<uint8_t>(0xE4 + Below(28)));  // a control or reserved token
        break;
      case 5:
        out->push_back(static_cast<uint8_t>(random_()));
        break;
      case 6:
      case 7: {
        out->push_back(kStartList);
        for (uint32_t i = Below(5); i > 0; --i) Append(out, depth + 1);
        // One list in ten lacks its end token, and named values below are treated alike, so
        // whatever follows is read as part of the open element.
        if (Below(10) != 0) out->push_back(kEndList);
        break;
      }
      default:
        out->push_back(kStartName);
        Append(out, depth + 1);
        Append(out, depth + 1);
        if (Below(10) != 0) out->push_back(kEndName);
        break;
    }
  }

  void Fill(Bytes* out, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) out->push_back(static_cast<uint8_t>(random_()));
  }

  std::mt19937 random_;
};

TEST(OpalResponses, RandomTokenStreamsStayInsideTheirBytes) {
  TokenStreams streams(20261219);
  std::mt19937 random(7);
  // The time limit keeps a slow build, such as one under a sanitizer, from running all 500000
  // rounds. The seeds are fixed, so a given round number has the same stream in each run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int rounds = 0;
  for (; rounds < 500000 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    const Bytes stream = streams.Element(0);
    // Exactly the stream's bytes on the heap, so that a read past them is
    // caught by the sanitizer.
    auto parse = [](const Bytes& bytes, size_t length) {
      std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(length, 1)]);
      std::copy_n(bytes.begin(), length, copy.get());
      COpalList list;
      COpalNamePair name;
      COpalDataAtom atom;
      // Tries the same bytes as a list, a named value and an atom. A parse that fails returns 0,
      // so the maximum is the count of the one that matched.
      size_t consumed = list.Parse(copy.get(), length);
      consumed = std::max(consumed, name.Parse(copy.get(), length));
      if (length > 0 && bytes[0] != kStartList && bytes[0] != kStartName)
        consumed = std::max(consumed, atom.Parse(copy.get(), length));
      if (consumed != 0) {
        // Writes the three objects one after another into a buffer of exactly their summed sizes.
        // The bytes are not compared; this exercises Encode on whatever the parse stored, with no
        // spare room behind it.
        Bytes again(list.EncodedSize() + name.EncodedSize() + atom.EncodedSize());
        size_t at = list.Encode(again.data(), again.size());
        at += name.Encode(again.data() + at, again.size() - at);
        atom.Encode(again.data() + at, again.size() - at);
      }
      return consumed;
    };
    const size_t full = parse(stream, stream.size());
    ASSERT_LE(full, stream.size());
    if (full > 0) {
      // The cut is from 0 to full - 1, hence strictly shorter than what was consumed. An element
      // is complete only at its last byte, so any shorter prefix must give 0.
      const size_t cut = random() % full;
      ASSERT_EQ(parse(stream, cut), 0u) << "cut at " << cut << " of " << full;
    }
    // The same stream as the arguments of a session answer and as a method
    // result, in a ComPacket whose length may claim anything.
    if (stream.size() > 4000) continue;
    Bytes answer = AnswerBuffer(random() % 2 ? SyncSessionPayload(stream) : stream);
    // The extra 30 bytes cover the 27 of the wrapping, so it is not cut off. One time in four the
    // length field is then overwritten and may claim more or less than was received.
    const size_t received = 56 + std::min<size_t>(stream.size() + 30, 4096 - 56);
    if (random() % 4 == 0)
      for (int i = 16; i < 20; ++i) answer[i] = static_cast<uint8_t>(random());
    answer.resize(received);
    COpalSessionResp session(answer);
    if (session.MethodStatus() == 0) (void)session.SessionNumber(257);
    COpalMethodResp method(answer);
    (void)method.MethodStatus();
  }
  // Guards against a run that hits the time limit after so few streams that its success would say
  // little.
  EXPECT_GT(rounds, 1000);
}

}  // namespace
}  // namespace tolva
