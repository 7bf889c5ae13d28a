/*
 * Exercises CryptProtectData and CryptUnprotectData from the caller's side, each test on its own
 * TestMachine. The helpers turn strings into blobs and back and release the output, so the tests
 * can compare plain strings. The tests cover the round trip and the secret's file, the refusal of
 * altered or foreign blobs, and the order in which bad arguments, injected faults and a damaged
 * secret are reported.
 */
#include <sys/stat.h>

#include <dpapi.h>
#include <windows.h>

#include <cwchar>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "sim/machine/test_machine.h"

namespace {

// The blob borrows the string's memory, so the string must outlive it and keep its size. This is
// why the helpers below take their strings by value.
DATA_BLOB BlobOf(std::string& bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
}

// The bytes of an output blob, released as the platform asks.
std::string Take(DATA_BLOB* blob) {
  // The length is given explicitly so that zero bytes inside the data survive, and the copy is
  // made before the memory is freed.
  std::string bytes(reinterpret_cast<const char*>(blob->pbData), blob->cbData);
  LocalFree(blob->pbData);
  *blob = DATA_BLOB{};
  return bytes;
}

// An empty entropy is passed as a null pointer. The description is fixed, which also fixes where
// the later parts of the blob begin.
std::string Protect(std::string clear, std::string entropy = "") {
  DATA_BLOB in = BlobOf(clear);
  DATA_BLOB extra = BlobOf(entropy);
  DATA_BLOB out{};
  EXPECT_TRUE(CryptProtectData(&in, L"drive key", entropy.empty() ? nullptr : &extra, nullptr,
                               nullptr, CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN,
                               &out))
      << GetLastError();
  return Take(&out);
}

// 0 and the clear bytes, or the error of the failed call.
DWORD Unprotect(std::string blob, std::string* clear, std::string entropy = "") {
  DATA_BLOB in = BlobOf(blob);
  DATA_BLOB extra = BlobOf(entropy);
  DATA_BLOB out{};
  // `clear` is written only on success, so after a refusal it still holds the text of an earlier
  // call.
  if (!CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out))
    return GetLastError();
  *clear = Take(&out);
  return 0;
}

TEST(DataProtection, RoundTripsAndHandsBackTheDescription) {
  sim::TestMachine t;
  // The explicit length of 12 keeps the embedded zero: 6 letters, the zero, 0xff and 4 more
  // characters.
  const std::string key("s3cret\0\xff key", 12);
  const std::string blob = Protect(key);
  EXPECT_EQ(blob.find("s3cret"), std::string::npos);
  EXPECT_NE(Protect(key), blob);  // a fresh nonce each time

  std::string blob_copy = blob;
  DATA_BLOB in = BlobOf(blob_copy);
  DATA_BLOB out{};
  LPWSTR description = nullptr;
  // The description is a second allocation, released separately from the data.
  ASSERT_TRUE(CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(Take(&out), key);
  ASSERT_NE(description, nullptr);
  EXPECT_EQ(std::wcscmp(description, L"drive key"), 0);
  LocalFree(description);

  std::string empty;
  // With no clear bytes the blob is just header, nonce and tag, and must still open.
  EXPECT_EQ(Unprotect(Protect(""), &empty), 0u);
  EXPECT_EQ(empty, "");

  // The secret sits outside the C: drive, readable by the owner alone.
  const std::filesystem::path secret = t.folder() / "dpapi.key";
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file is the raw secret without any header, so its size is exactly the key's 32 bytes.
  EXPECT_EQ(st.st_size, 32);
}

TEST(DataProtection, ChangedOrForeignBlobsAreRefused) {
  sim::TestMachine first;
  const std::string blob = Protect("key of the first machine", "nqn.a");
  std::string clear;
  // The unchanged blob opens first, so the refusals below come from what each case alters.
  ASSERT_EQ(Unprotect(blob, &clear, "nqn.a"), 0u);

  struct Case {
    const char* what;
    std::string blob;
    std::string entropy;
  };
  // The cases fail at different depths. The plain text has 39 characters, more than the 36 a blob
  // needs at least, so it gets as far as the magic check. The blob cut by one byte still parses,
  // but its last 16 bytes are no longer the tag.
  std::vector<Case> cases = {
      {"other entropy", blob, "nqn.b"},
      {"no entropy", blob, ""},
      {"cut short", blob.substr(0, blob.size() - 1), "nqn.a"},
      {"empty", "", "nqn.a"},
      {"not a blob", "plain text that is long enough to parse", "nqn.a"},
  };
  // A changed byte anywhere: header, description, nonce, ciphertext or tag.
  for (size_t at : {size_t{5}, size_t{9}, size_t{30}, blob.size() - 20, blob.size() - 1}) {
    std::string changed = blob;
    // At offset 5 this turns the scope from 1 to 0, which is still a valid scope, so only the tag
    // can reveal the change.
    changed[at] ^= 0x01;
    cases.push_back({"changed byte", changed, "nqn.a"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(Unprotect(c.blob, &clear, c.entropy), static_cast<DWORD>(ERROR_INVALID_DATA))
        << c.what;
  }

  // Another machine has its own secret, even with the first one's files
  // beside it.
  sim::TestMachine second;
  // The blob itself is well formed, so the call gets as far as making the second machine's secret
  // and fails at the tag.
  EXPECT_EQ(Unprotect(blob, &clear, "nqn.a"), static_cast<DWORD>(ERROR_INVALID_DATA));
  ASSERT_EQ(Unprotect(Protect("second", "nqn.a"), &clear, "nqn.a"), 0u);
  EXPECT_EQ(clear, "second");
}

TEST(DataProtection, BadArgumentsAndInjectedFaults) {
  sim::TestMachine t;
  std::string bytes = "k";
  DATA_BLOB in = BlobOf(bytes);
  DATA_BLOB out{};
  int reserved = 0;
  struct Case {
    DATA_BLOB* in;
    PVOID reserved;
    DWORD flags;
    DATA_BLOB* out;
    DWORD error;
  };
  const Case cases[] = {
      {nullptr, nullptr, 0, &out, ERROR_INVALID_PARAMETER},
      {&in, nullptr, 0, nullptr, ERROR_INVALID_PARAMETER},
      {&in, &reserved, 0, &out, ERROR_INVALID_PARAMETER},
      {&in, nullptr, 0x80000000u, &out, ERROR_INVALID_FLAGS},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(CryptProtectData(c.in, nullptr, nullptr, c.reserved, nullptr, c.flags, c.out));
    EXPECT_EQ(GetLastError(), c.error);
    SetLastError(0);
    // "k" is no valid blob, yet the argument errors come before parsing, so one table serves both
    // functions.
    EXPECT_FALSE(CryptUnprotectData(c.in, nullptr, nullptr, c.reserved, nullptr, c.flags, c.out));
    EXPECT_EQ(GetLastError(), c.error);
  }

  t.machine().AddFault({"CryptProtectData", "", std::nullopt, ERROR_ACCESS_DENIED, false, 1});
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // The injected fault is used up by the call before, and the same arguments now succeed.
  EXPECT_TRUE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  LocalFree(out.pbData);

  // A damaged secret is refused rather than replaced: what it sealed would
  // be lost with it.
  std::filesystem::resize_file(t.folder() / "dpapi.key", 16);
  // A new secret is made only when the file is missing. One of 16 bytes instead of 32 is reported
  // as corrupt.
  EXPECT_FALSE(CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_CORRUPT));
}

}  // namespace
