/*
 * Tests the descriptor rules at two levels: first the SDDL text alone through GrantsOwnersOnly,
 * then the whole path from a converted descriptor to the permission bits that stat reports on the
 * host. The second test needs its TestMachine, because the files it creates land in that machine's
 * drive folder.
 */
#include <sys/stat.h>

#include <sddl.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "sim/machine/test_machine.h"
#include "sim/win32/security.h"

namespace {

TEST(Security, OwnersOnlyDacls) {
  struct Case {
    const char* sddl;
    bool owners_only;
  };
  // The second case has "D:" right after the owner's "BA", so the search must find the DACL in
  // mid-string. The last one has an audit entry for WD that must not be taken for a grant.
  const Case cases[] = {
      {"D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", true},
      {"O:BAD:P(A;;FA;;;OW)", true},
      {"D:P(A;OICI;GA;;;SY)(A;OICI;GR;;;BU)", false},  // users may read
      {"D:(A;;GA;;;WD)", false},
      {"D:P(D;;GA;;;WD)(A;;GA;;;SY)", true},  // a deny entry takes nothing away from owners
      {"D:", false},                          // an empty DACL grants nobody
      {"O:SY", false},                        // no DACL: everyone
      {"D:P(A;;GA;;;SY)S:(AU;SA;GA;;;WD)", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sim::win32::GrantsOwnersOnly(c.sddl), c.owners_only) << c.sddl;
}

TEST(Security, CreationWithADescriptorKeepsOthersOut) {
  sim::TestMachine t;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(
      "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)", SDDL_REVISION_1, &sd, nullptr));
  // sa only points at the descriptor, so sd must stay allocated until both creations that use it
  // are done.
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  ASSERT_TRUE(CreateDirectoryA("C:\\private", &sa));
  ASSERT_TRUE(CreateDirectoryA("C:\\open", nullptr));
  HANDLE h = CreateFileA("C:\\private\\secret", GENERIC_WRITE, 0, &sa, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  LocalFree(sd);

  // Looks at the host file under the C: folder and keeps the nine permission bits, dropping the
  // file type.
  auto mode = [&](const char* rest) {
    struct stat st {};
    EXPECT_EQ(::stat((t.machine().drive_c() / rest).c_str(), &st), 0) << rest;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode("private"), 0700u);
  EXPECT_EQ(mode("private/secret"), 0600u);
  // Masks the read and execute bits of group and others. With a umask of 022 a folder has 0755,
  // which leaves 055; the check asks for at least one bit, as the umask may vary.
  EXPECT_NE(mode("open") & 0055, 0u);

  // The text is acceptable, so the revision alone causes the failure.
  EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:", 2, &sd, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_UNKNOWN_REVISION));
}

}  // namespace
