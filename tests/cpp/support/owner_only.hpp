// Whether a file or folder is the user's alone, as each system says it: mode 0600 for a file
// and 0700 for a folder on POSIX; on Windows a DACL, not inherited, that grants the current
// user and no one else.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>

#include <vector>
#else
#include <sys/stat.h>
#endif

namespace yol::test {

#ifdef _WIN32

// Judges access from the rights recorded on the path, without trying to open it. The Windows
// version compares each allow entry of the DACL with the SID of the process's user; the POSIX
// version compares the permission bits with one exact mode. Both give an AssertionResult, so a
// failed EXPECT_TRUE prints the reason.
inline ::testing::AssertionResult is_owner_only(const std::filesystem::path& p) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return ::testing::AssertionFailure() << "no token";
    // SIDs vary in length, so a first call without a buffer asks for the size.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const BOOL got = ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    if (!got) return ::testing::AssertionFailure() << "no user SID";
    // Points into `user`, which must outlive the loop below.
    PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

    // Points into `sd`, so only `sd` is freed, and only after the loop.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &sd) != ERROR_SUCCESS)
        return ::testing::AssertionFailure() << p << ": no security descriptor";
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    // A null DACL lets everyone in, while an empty one lets no one in, hence separate checks.
    if (!dacl) result = ::testing::AssertionFailure() << p << ": no DACL (everyone may)";
    else if (!(control & SE_DACL_PROTECTED)) result = ::testing::AssertionFailure() << p << ": inherits its folder's entries";
    else if (dacl->AceCount == 0) result = ::testing::AssertionFailure() << p << ": grants no one";
    // Stops at the first failure, which keeps its message.
    for (DWORD i = 0; result && dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ::GetAce(dacl, i, &ace);
        auto* header = static_cast<ACE_HEADER*>(ace);
        // Only allow entries grant access.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        if (!::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, me))
            result = ::testing::AssertionFailure() << p << ": grants someone other than the user";
    }
    ::LocalFree(sd);
    return result;
}

#else

inline ::testing::AssertionResult is_owner_only(const std::filesystem::path& p) {
    struct stat st{};
    // lstat judges a symbolic link itself, not its target.
    if (::lstat(p.c_str(), &st) != 0) return ::testing::AssertionFailure() << p << ": cannot stat";
    const unsigned want = S_ISDIR(st.st_mode) ? 0700u : 0600u;
    const unsigned mode = st.st_mode & 0777;
    // Exact match: 0644 fails, and so does the stricter 0400.
    if (mode != want) return ::testing::AssertionFailure() << p << ": mode " << std::oct << mode << ", not " << want;
    return ::testing::AssertionSuccess();
}

#endif

}  // namespace yol::test
