// Windows' counterpart of mode 0600/0700: a security descriptor whose DACL grants the current
// user alone, protected from the parent folder's inherited entries. Shared by the file layer and
// the data directory's lock.
#pragma once

#include <windows.h>

#include <vector>

namespace yol::windows {

class OwnerOnly {
public:
    // Empty attributes (attributes() == nullptr) when the user's SID cannot be read.
    OwnerOnly();
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

private:
    std::vector<unsigned char> user_;  // TOKEN_USER with the SID it points into
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool ready_ = false;
};

// The errno value closest to a Windows error, so callers see one vocabulary on both systems.
int errno_from_windows(DWORD error);

}  // namespace yol::windows
