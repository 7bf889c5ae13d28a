/*
 * Drives the file API through the Win32 calls a program would make, each test on a TestMachine of
 * its own. The cases cover opening, reading, attributes, searching and injected faults, then text
 * conversion and version data. Steps within a test build on the files left by earlier steps, so
 * their order matters. GetLastError is read right after the call it belongs to, before another
 * call can change it.
 */
#include <sddl.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "sim/machine/test_machine.h"
#include "sim/machine/utf.h"

namespace {

// Shares reading and passes no security attributes; tests that need other settings call
// CreateFileW directly.
HANDLE Open(const std::wstring& path, DWORD access, DWORD disposition,
            DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, flags, nullptr);
}

TEST(Files, CreateDispositionsAndTheirErrors) {
  sim::TestMachine t;
  // The folder may already be part of a new machine, so both outcomes are accepted. The folder
  // below it must be new, as its second creation has to fail.
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Program Files", nullptr) ||
              GetLastError() == ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(CreateDirectoryW(L"C:\\Program Files\\Quorvex", nullptr));
  EXPECT_FALSE(CreateDirectoryW(L"C:\\Program Files\\Quorvex", nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  const std::wstring file = L"C:\\Program Files\\Quorvex\\tolva.conf";

  struct Case {
    const wchar_t* path;
    DWORD disposition;
    bool ok;
    DWORD error;  // last error after the call
  };
  // The rows run in order on one disk: the first finds no file, the first CREATE_NEW makes it, and
  // the second then fails because of it. CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file
  // yet still leave ERROR_ALREADY_EXISTS. The lower-case row with forward slashes must reach the
  // same file, and 9 is not a disposition at all.
  const Case cases[] = {
      {L"C:\\Program Files\\Quorvex\\tolva.conf", OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
      {L"C:\\Program Files\\Missing\\tolva.conf", CREATE_ALWAYS, false, ERROR_PATH_NOT_FOUND},
      {L"D:\\tolva.conf", CREATE_ALWAYS, false, ERROR_PATH_NOT_FOUND},
      {L"C:\\Program Files\\Quorvex\\tolva.conf", CREATE_NEW, true, ERROR_SUCCESS},
      {L"C:\\Program Files\\Quorvex\\tolva.conf", CREATE_NEW, false, ERROR_FILE_EXISTS},
      {L"c:/program files/quorvex/TOLVA.CONF", CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS},
      {L"C:\\Program Files\\Quorvex\\tolva.conf", OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},
      {L"C:\\Program Files\\Quorvex\\other.conf", OPEN_ALWAYS, true, ERROR_SUCCESS},
      {L"C:\\Program Files\\Quorvex\\tolva.conf", 9, false, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::WideToUtf8(c.path) + " disposition " + std::to_string(c.disposition));
    HANDLE h = Open(c.path, GENERIC_READ | GENERIC_WRITE, c.disposition);
    // Saved at once, since the checks and CloseHandle below could replace it.
    DWORD error = GetLastError();
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok);
    EXPECT_EQ(error, c.error);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // The file is a real file on the machine's C: drive.
  EXPECT_TRUE(
      std::filesystem::exists(t.machine().drive_c() / "Program Files" / "Quorvex" / "tolva.conf"));
}

TEST(Files, ReadWriteSeekAndSize) {
  sim::TestMachine t;
  HANDLE h = Open(L"C:\\data.bin", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello world", 11, &n, nullptr));
  EXPECT_EQ(n, 11u);
  LARGE_INTEGER pos{}, to{};
  to.QuadPart = 6;
  // The write left the position at 11. Moving to 6 skips "hello " and leaves five bytes, so the
  // 16-byte read comes back short with "world".
  ASSERT_TRUE(SetFilePointerEx(h, to, &pos, FILE_BEGIN));
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "world");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // at the end: success, nothing read
  EXPECT_EQ(n, 0u);
  // The file has 11 bytes, so 12 back from its end would be position -1.
  to.QuadPart = -12;
  EXPECT_FALSE(SetFilePointerEx(h, to, &pos, FILE_END));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 11);
  ASSERT_TRUE(FlushFileBuffers(h));
  ASSERT_TRUE(CloseHandle(h));
  // The first close ended the handle's life, so the same value is now refused.
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // An overlapped read at the end of the file reports the end.
  h = Open(L"C:\\data.bin", GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  // An overlapped read takes its position from the structure, not from the file pointer. Offset 11
  // is just past the last byte, and unlike the plain read above this one fails instead of
  // returning zero bytes.
  ov.Offset = 11;
  EXPECT_FALSE(ReadFile(h, buf, sizeof buf, nullptr, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
  ov.Offset = 0;
  ASSERT_TRUE(ReadFile(h, buf, 5, nullptr, &ov));
  // No count pointer was given to ReadFile, so the five bytes read are learned here.
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(std::string(buf, n), "hello");
  CloseHandle(h);
}

TEST(Files, AnOwnerOnlyDescriptorCreatesAPrivateFile) {
  sim::TestMachine t;
  LPVOID owner_only = nullptr;
  // The first descriptor grants full access to the owner alone; the second adds read access for
  // everyone. They should come out as modes 0600 and 0644, the latter with read for both group and
  // others.
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &owner_only, nullptr));
  LPVOID everyone = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;;FA;;;OW)(A;;FR;;;WD)", SDDL_REVISION_1, &everyone, nullptr));
  for (auto [name, descriptor, mode] :
       {std::tuple{L"C:\\private.bin", owner_only,
                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write},
        std::tuple{L"C:\\shared.bin", everyone,
                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                       std::filesystem::perms::group_read | std::filesystem::perms::others_read}}) {
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    HANDLE h = CreateFileW(name, GENERIC_WRITE, 0, &security, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    // Drops the three characters of "C:\" so that the rest can be joined to the host folder of the
    // drive.
    std::string file = sim::WideToUtf8(name).substr(3);
    EXPECT_EQ(std::filesystem::status(t.machine().drive_c() / file).permissions() &
                  std::filesystem::perms::all,
              mode)
        << file;
  }
  // The conversion function allocates each descriptor, and the caller frees it with LocalFree.
  LocalFree(owner_only);
  LocalFree(everyone);
}

TEST(Files, ReadOnlyAttributeGuardsWritesDeletesAndReplaces) {
  sim::TestMachine t;
  // The attribute does not stop the handle that creates the file from having write access; it
  // counts for later opens.
  HANDLE h = Open(L"C:\\ro.txt", GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_READONLY);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(L"C:\\ro.txt") & FILE_ATTRIBUTE_READONLY,
            static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(Open(L"C:\\ro.txt", GENERIC_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(DeleteFileW(L"C:\\ro.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  h = Open(L"C:\\new.txt", GENERIC_WRITE, CREATE_NEW);
  CloseHandle(h);
  // Here it is the target's read-only attribute that blocks the move, even though replacing was
  // asked for.
  EXPECT_FALSE(MoveFileExW(L"C:\\new.txt", L"C:\\ro.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  // Setting attributes replaces the whole set, so naming only hidden also clears read-only. The
  // replacement and the deletion further down depend on that.
  ASSERT_TRUE(SetFileAttributesW(L"C:\\ro.txt", FILE_ATTRIBUTE_HIDDEN));
  DWORD attributes = GetFileAttributesW(L"C:\\ro.txt");
  EXPECT_EQ(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
            static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN));
  // Without the replace flag an existing target is an error of its own, and the source stays in
  // place for the next move.
  EXPECT_FALSE(MoveFileExW(L"C:\\new.txt", L"C:\\ro.txt", MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(MoveFileExW(L"C:\\new.txt", L"C:\\ro.txt",
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(GetFileAttributesW(L"C:\\new.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A missing folder on the way is told apart from a missing file in a folder that exists.
  EXPECT_EQ(GetFileAttributesW(L"C:\\nofolder\\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_TRUE(DeleteFileW(L"C:\\ro.txt"));
  EXPECT_TRUE(GetFileAttributesW(L"C:\\Windows") & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(Files, FindFilesByPattern) {
  sim::TestMachine t;
  for (const wchar_t* name :
       {L"C:\\logs", L"C:\\logs\\a.log", L"C:\\logs\\B.LOG", L"C:\\logs\\c.txt"}) {
    // A name without a dot is the folder, which comes first in the list because the files are
    // created inside it.
    if (std::wstring(name).find(L'.') == std::wstring::npos) {
      ASSERT_TRUE(CreateDirectoryW(name, nullptr));
    } else {
      CloseHandle(Open(name, GENERIC_WRITE, CREATE_NEW));
    }
  }
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(L"C:\\logs\\*.log", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // FindFirstFileW already delivers the first match, so it is stored before the loop asks for
  // more.
  std::vector<std::wstring> names{data.cFileName};
  while (FindNextFileW(find, &data)) names.push_back(data.cFileName);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindClose(find));
  // The pattern matches without regard to case, but the order is by character code: 'B' is 0x42
  // and 'a' is 0x61, so B.LOG comes first.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"B.LOG", L"a.log"}));
  EXPECT_EQ(FindFirstFileW(L"C:\\logs\\*.none", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Files, InjectedFaultFailsTheNamedOpenOnly) {
  sim::TestMachine t;
  // The fault names the wide function and one path. It must pass over other.txt without being
  // spent, then catch the narrow call even though that spells the path with another case and
  // slash.
  t.machine().AddFault(
      {"CreateFileW", "C:\\locked.txt", std::nullopt, ERROR_SHARING_VIOLATION, false, 1});
  EXPECT_EQ(Open(L"C:\\other.txt", GENERIC_WRITE, CREATE_ALWAYS) == INVALID_HANDLE_VALUE, false);
  EXPECT_EQ(CreateFileA("c:/LOCKED.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  HANDLE h = Open(L"C:\\locked.txt", GENERIC_WRITE, CREATE_ALWAYS);  // the fault was used up
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST(Text, Utf8ConversionsFollowTheSizeProtocol) {
  const char* utf8 = "gr\xC3\xBC\xC3\x9F";  // "grüß"
  // A null buffer of size 0 only asks for the length needed, and a source length of -1 takes the
  // string up to and including its zero.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  EXPECT_EQ(n, 5);  // four letters and the zero
  wchar_t wide[8];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 8), 5);
  EXPECT_EQ(std::wstring(wide), L"gr\u00fc\u00df");
  // Three places cannot hold five characters, so the call fails rather than reporting a shortened
  // result.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 3), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // The byte 0xFF never occurs in UTF-8; the flag turns it into an error instead of a replacement
  // character.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", 1, wide, 8), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  char back[16];
  // Four characters given by count take 1 + 1 + 2 + 2 = 6 bytes with no zero; with -1 the zero is
  // converted too, which makes 7.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, 4, nullptr, 0, nullptr, nullptr), 6);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, 16, nullptr, nullptr), 7);
  EXPECT_STREQ(back, utf8);
}

}  // namespace

#include <winver.h>

namespace {

TEST(VersionInfo, Kernel32TellsTheMachinesWindowsBuild) {
  sim::TestMachine t;
  const wchar_t* dll = L"C:\\Windows\\System32\\kernel32.dll";
  DWORD handle = 1;
  DWORD size = GetFileVersionInfoSizeW(dll, &handle);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(dll, handle, size, block.data()));
  VS_FIXEDFILEINFO* info = nullptr;
  UINT len = 0;
  // The root query yields a pointer into the block, not a copy, so the block must outlive its use.
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID*>(&info), &len));
  EXPECT_EQ(len, sizeof(VS_FIXEDFILEINFO));
  // The upper 16 bits of this field hold the build number and the lower 16 the revision, which is
  // shifted away.
  EXPECT_EQ(info->dwProductVersionLS >> 16, 26100u);
  EXPECT_EQ(GetFileVersionInfoSizeW(L"C:\\Windows\\System32\\none.dll", &handle), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
