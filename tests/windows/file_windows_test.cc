// The Windows implementations of files and system errors: state files that
// only their user may open, atomic replacement, non-ASCII paths.
#include <windows.h>
// After windows.h, which they rely on.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/system_error.h"
#include "core/wide_path.h"

namespace vp {
namespace {

class WindowsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    ASSERT_NE(::GetTempPathW(MAX_PATH, tmp), 0u);
    // A folder name outside ASCII, two levels deep, made by MakeDirectories.
    dir_ = Narrow(tmp) + "vp-test-" + std::to_string(::GetCurrentProcessId()) +
           "\\\xc3\xa9t\xc3\xa9 \xe2\x98\x83\\state";
    ASSERT_TRUE(MakeDirectories(dir_)) << dir_;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(Widen(dir_.substr(0, dir_.find("\\\xc3\xa9t\xc3\xa9"))), ignored);
  }
  std::string dir_;
};

// The rights that the principal `sid` ("S-1-1-0" for Everyone) has to `path`.
ACCESS_MASK RightsOf(const std::string& path, const wchar_t* sid_text) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    ADD_FAILURE() << "GetNamedSecurityInfo " << path;
    return ~ACCESS_MASK{0};
  }
  PSID sid = nullptr;
  EXPECT_TRUE(::ConvertStringSidToSidW(sid_text, &sid));
  ACCESS_MASK mask = 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (::EqualSid(sid, &allowed->SidStart)) mask |= allowed->Mask;
  }
  ::LocalFree(sid);
  ::LocalFree(sd);
  return mask;
}

std::wstring CurrentUserSid() {
  HANDLE token = nullptr;
  EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buf.data(), size, &size));
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  EXPECT_TRUE(::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text));
  std::wstring out = text;
  ::LocalFree(text);
  return out;
}

// The SIDs of the DACL's entries that allow anything, as text.
std::vector<std::wstring> AllowedSids(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<std::wstring> out;
  if (::GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    ADD_FAILURE() << "GetNamedSecurityInfo " << path;
    return out;
  }
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text)) {
      out.emplace_back(text);
      ::LocalFree(text);
    }
  }
  ::LocalFree(sd);
  return out;
}

// Reading the security descriptor back is what an operator's `icacls` shows:
// the user has every right, Everyone, Users, Authenticated Users and Guests
// none, and no entry names anyone but the user (or the system itself,
// which on a wine drive stands for root and is always listed).
TEST_F(WindowsFileTest, PrivateStateFileGrantsOnlyItsUser) {
  const std::string path = dir_ + "\\vesper_state.json";
  ASSERT_TRUE(WriteFileAtomic(path, "{}", 0600));
  const std::wstring user = CurrentUserSid();
  for (const std::string& p : {path, dir_}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(RightsOf(p, user.c_str()) & FILE_ALL_ACCESS, FILE_ALL_ACCESS);
    for (const wchar_t* other : {L"S-1-1-0", L"S-1-5-32-545", L"S-1-5-11", L"S-1-5-32-546"}) {
      EXPECT_EQ(RightsOf(p, other), 0u) << Narrow(other);
    }
    for (const std::wstring& sid : AllowedSids(p)) {
      EXPECT_TRUE(sid == user || sid == L"S-1-5-18") << Narrow(sid);
    }
  }
}

TEST_F(WindowsFileTest, ReplaceOverAnExistingFileLeavesNoTemporary) {
  const std::string path = dir_ + "\\bridgeline.txt";
  ASSERT_TRUE(WriteFileAtomic(path, "first\n", 0600));
  ASSERT_TRUE(WriteFileAtomic(path, "second\n", 0600));
  auto got = ReadFile(path);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "second\n");
  WIN32_FIND_DATAW found;
  HANDLE h = ::FindFirstFileW(Widen(dir_ + "\\*.tmp-*").c_str(), &found);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) ::FindClose(h);
}

TEST_F(WindowsFileTest, MissingFileAndFileInPlaceOfAFolder) {
  auto missing = ReadFile(dir_ + "\\absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "\\absent: no such file or directory");
  ASSERT_TRUE(WriteFileAtomic(dir_ + "\\plain", "x", 0600));
  auto r = MakeDirectories(dir_ + "\\plain\\below");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("mkdir " + dir_ + "\\plain: ", 0), 0u) << r.error().Message();
}

TEST(WindowsSystemError, WinsockAndWin32CodesReadAsOnLinux) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {WSAECONNREFUSED, "connection refused"}, {WSAECONNRESET, "connection reset by peer"},
      {WSAETIMEDOUT, "connection timed out"},  {WSAENETUNREACH, "network is unreachable"},
      {WSAEHOSTUNREACH, "no route to host"},   {ERROR_FILE_NOT_FOUND, "no such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Error::FromErrno(ErrnoFromSystem(c.code)).Message(), c.text) << c.code;
  }
  EXPECT_TRUE(Error::FromErrno(ErrnoFromSystem(WSAETIMEDOUT)).Timeout());
  // A code without an errno meaning keeps the system's own words.
  const std::string text = SystemErrorText(ERROR_INVALID_DATA);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
}

}  // namespace
}  // namespace vp
