/*
 * Gives error codes their stable text names and maps errno values to codes. Names come from a
 * table indexed by the enum value, and its order is checked at compile time. os_error joins the
 * mapped code with the system's message, so the exact errno stays readable even where many values
 * share one code.
 */
#include "yol/base/error_code.hpp"

#include <array>
#include <cerrno>

#include "yol/base/encoding.hpp"

namespace yol {

namespace {

struct CodeName {
    ErrorCode code;
    std::string_view name;
};

// One row per code, in the enum's order (the test holds it to that).
constexpr std::array<CodeName, kErrorCodeCount> kNames{{
    {ErrorCode::Io, "io"},
    {ErrorCode::Timeout, "timeout"},
    {ErrorCode::Refused, "refused"},
    {ErrorCode::WrongKey, "wrong_key"},
    {ErrorCode::WrongPhrase, "wrong_phrase"},
    {ErrorCode::EmptyPhrase, "empty_phrase"},
    {ErrorCode::ShortPhrase, "short_phrase"},
    {ErrorCode::Damaged, "damaged"},
    {ErrorCode::Expired, "expired"},
    {ErrorCode::TooLarge, "too_large"},
    {ErrorCode::NoRelay, "no_relay"},
    {ErrorCode::RelayRefused, "relay_refused"},
    {ErrorCode::UnknownPeer, "unknown_peer"},
    {ErrorCode::NotConfirmed, "not_confirmed"},
    {ErrorCode::StorageFull, "storage_full"},
    {ErrorCode::BrokenLock, "broken_lock"},
    {ErrorCode::InUse, "in_use"},
    {ErrorCode::Internal, "internal"},
}};

// A missing last row is caught too: the array fills it with an empty name, which fails the check.
constexpr bool table_in_enum_order() {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (static_cast<std::size_t>(kNames[i].code) != i || kNames[i].name.empty()) return false;
    return true;
}
static_assert(table_in_enum_order(), "one named row per error code, in the enum's order");

}  // namespace

std::string_view error_code_name(ErrorCode code) {
    // A value outside the enum, a negative one included, becomes an index past the table and gets
    // the name "internal".
    const auto i = static_cast<std::size_t>(code);
    return i < kNames.size() ? kNames[i].name : std::string_view("internal");
}

ErrorCode code_for_errno(int err) {
    switch (err) {
        case ETIMEDOUT: return ErrorCode::Timeout;
        case ECONNREFUSED: return ErrorCode::Refused;
#ifdef EDQUOT  // a quota is a POSIX notion; Windows reports a full quota as ENOSPC
        // Falls through: an exhausted quota is reported like a full disk.
        case EDQUOT:
#endif
        case ENOSPC: return ErrorCode::StorageFull;
        default: return ErrorCode::Io;
    }
}

Error os_error(int err) { return Error{code_for_errno(err), os_error_text(err)}; }

}  // namespace yol
