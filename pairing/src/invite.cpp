/*
 * Creates, checks, encodes and decodes pairing invites. Encoding validates the invite, writes it
 * as a CBOR map and turns that into base64url text; decoding trims the text, undoes both layers
 * and validates the result, so both directions apply the same rules. Times are parsed by hand into
 * seconds and nanoseconds, which validation uses to check the form and the expiry check uses to
 * compare. Expiry is a separate step: a decoded invite may already have run out, and the caller
 * has to ask check_invite_expiry.
 */
#include "yol/pairing/invite.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "yol/base/cbor.hpp"
#include "yol/base/encoding.hpp"
#include "yol/base/socket_addr.hpp"

namespace yol::pairing {

namespace {

using namespace std::chrono;

// ---- time ---------------------------------------------------------------------------------------

// Seconds and nanoseconds since the epoch, wide enough for any four-digit year (the system clock's
// nanosecond ticks are not).
struct WideTime {
    // Rounded down, so it is negative before 1970 while nanos still counts forward: half a second
    // before the epoch is {-1, 500'000'000}.
    std::int64_t secs;
    std::int64_t nanos;  // 0..999'999'999
};

bool operator<(const WideTime& a, const WideTime& b) {
    return a.secs != b.secs ? a.secs < b.secs : a.nanos < b.nanos;
}

// Counts days from 1970-01-01 in the Gregorian calendar by splitting the years into eras of 400
// years, or 146097 days. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe
// 135080, and 4 * 146097 + 135080 - 719468 gives 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count towards the year before, which puts the leap day at the very end
    // of a year and keeps it out of the month formula.
    y -= m <= 2;
    // Division truncates towards zero, so negative years need the shift: January of year 0 becomes
    // -1, and (-1 - 399) / 400 gives era -1 with yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Months run from March = 0, and (153 * month + 2) / 5 gives the days before each: 0 for
    // March, 31 for April, 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Needs m in 1..12, as the table is indexed with m - 1. February has 29 days in 2000 and 2024 but
// 28 in 1900.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
std::optional<WideTime> parse_wide(std::string_view s) {
    // i is the read position; digits and lit move it forward only when they match.
    std::size_t i = 0;
    auto digits = [&](std::size_t n) -> std::optional<unsigned> {
        if (s.size() - i < n) return std::nullopt;
        unsigned v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const char c = s[i + k];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        i += n;
        return v;
    };
    // Takes one character if it is any of those in chars, which is how both T and t are accepted.
    auto lit = [&](std::string_view chars) {
        if (i < s.size() && chars.find(s[i]) != std::string_view::npos) {
            ++i;
            return true;
        }
        return false;
    };

    const auto year = digits(4);
    if (!year || !lit("-")) return std::nullopt;
    const auto month = digits(2);
    if (!month || !lit("-")) return std::nullopt;
    const auto day = digits(2);
    if (!day || !lit("Tt")) return std::nullopt;
    const auto hour = digits(2);
    if (!hour || !lit(":")) return std::nullopt;
    const auto minute = digits(2);
    if (!minute || !lit(":")) return std::nullopt;
    const auto second = digits(2);
    if (!second) return std::nullopt;
    // The month test must come before days_in_month, which indexes a table by it. A leap second
    // written as :60 is refused.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 59)
        return std::nullopt;

    std::int64_t nanos = 0;
    if (lit(".")) {
        std::size_t count = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Digits after the ninth are read but dropped, not rounded, which also keeps nanos
            // from overflowing.
            if (count < 9) nanos = nanos * 10 + (s[i] - '0');
            ++count;
            ++i;
        }
        if (count == 0) return std::nullopt;
        // Scales a short fraction up to nanoseconds: .5 has count 1 and nanos 5, and eight more
        // factors of ten give 500'000'000.
        for (; count < 9; ++count) nanos *= 10;
    }

    std::int64_t offset = 0;
    if (lit("Zz")) {
        offset = 0;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const bool negative = s[i++] == '-';
        const auto oh = digits(2);
        if (!oh || !lit(":")) return std::nullopt;
        const auto om = digits(2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        // Local time is UTC plus the offset, hence the subtraction below: 12:00:00+02:00 has
        // offset 7200 and means 10:00:00 UTC.
        offset = (negative ? -1 : 1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;

    const std::int64_t secs = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 +
                              *second - offset;
    return WideTime{secs, nanos};
}

WideTime wide_from(system_clock::time_point t) {
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    // Division truncates towards zero, so times before the epoch can leave a negative remainder.
    // For -1 ns, secs 0 and rem -1 become -1 and 999'999'999.
    std::int64_t secs = ns / 1'000'000'000, rem = ns % 1'000'000'000;
    if (rem < 0) {
        rem += 1'000'000'000;
        secs -= 1;
    }
    return {secs, rem};
}

// ---- field rules --------------------------------------------------------------------------------

// U+0000..U+001F and U+007F..U+009F, reading UTF-8 code points (U+0080..U+009F are two bytes).
bool has_control_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // Bytes 0x80..0x9F form a control character only right after 0xC2; elsewhere they belong
        // to other characters, as in C3 80, a capital A with a grave accent.
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// Returns the complaint, or nullopt when the value passes. The limit counts bytes, not characters,
// so 16 two-byte letters already fill it.
std::optional<std::string> check_field(std::string_view key, std::string_view value) {
    const std::string k(key);
    if (value.empty()) return k + " must be non-empty";
    if (value.size() > kInviteFieldMaxBytes)
        return k + " too long: " + std::to_string(value.size()) + " bytes (max " +
               std::to_string(kInviteFieldMaxBytes) + ")";
    if (has_control_character(value)) return k + " contains control characters";
    // Only reachable through the API with bytes that are not text; the wire form must be UTF-8.
    if (!utf8_error(value).empty()) return k + " is not valid UTF-8";
    return std::nullopt;
}

std::string bad_addr_count(std::size_t count) {
    return "too many addrs: " + std::to_string(count) + " (max " + std::to_string(kInviteMaxAddrs) + ")";
}

// ---- text ---------------------------------------------------------------------------------------

// UTF-8 forms of the Unicode White_Space code points.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

std::string_view trim_white_space(std::string_view s) {
    // Repeats until a full pass removes nothing, because different kinds of white space may be
    // mixed in any order. Each removal shortens s, so the loop ends.
    for (bool again = true; again;) {
        again = false;
        for (auto ws : kWhiteSpace) {
            if (s.starts_with(ws)) {
                s.remove_prefix(ws.size());
                again = true;
            }
            if (s.ends_with(ws)) {
                s.remove_suffix(ws.size());
                again = true;
            }
        }
    }
    return s;
}

// ---- CBOR ---------------------------------------------------------------------------------------

constexpr std::array<std::string_view, 8> kKeys = {"schema", "version", "static_pk", "name",
                                                    "device", "addrs",   "created_at", "expires_at"};

Result<PairingInvite, std::string> read_invite_map(std::span<const std::uint8_t> bytes) {
    auto map = cbor::read_single_map(bytes);
    if (!map) return unexpected(std::move(map.error()));

    std::array<cbor::Bytes, kKeys.size()> values;
    // All keys are looked up before any value is decoded, so a lookup error comes ahead of a type
    // error.
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
        auto v = map->require(kKeys[k]);
        if (!v) return unexpected(std::move(v.error()));
        values[k] = *v;
    }
    auto field_error = [](std::string_view key, std::string reason) {
        return "field `" + std::string(key) + "`: " + reason;
    };

    PairingInvite invite;
    // Runs parallel to kKeys, so the order must match. The null entries are static_pk and addrs,
    // which are not single texts and go to the branches below.
    std::string* texts[] = {&invite.schema, &invite.version, nullptr,
                            &invite.name,   &invite.device,  nullptr,
                            &invite.created_at, &invite.expires_at};
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
        cbor::Reader r(values[k]);
        if (texts[k]) {
            auto t = r.read_text();
            if (!t) return unexpected(field_error(kKeys[k], std::move(t.error())));
            *texts[k] = std::move(*t);
        } else if (kKeys[k] == "static_pk") {
            auto b = r.read_bytes();
            if (!b) return unexpected(field_error(kKeys[k], std::move(b.error())));
            invite.static_pk = std::move(*b);
        } else {
            auto header = r.read_array_header();
            if (!header) return unexpected(field_error(kKeys[k], std::move(header.error())));
            for (std::uint64_t n = 0;; ++n) {
                // With a declared count the loop stops after that many items; without one it runs
                // until the break marker.
                if (*header) {
                    if (n == **header) break;
                } else {
                    auto brk = r.at_break();
                    if (!brk) return unexpected(field_error(kKeys[k], std::move(brk.error())));
                    if (*brk) break;
                }
                auto t = r.read_text();
                if (!t) return unexpected(field_error(kKeys[k], std::move(t.error())));
                invite.addrs.push_back(std::move(*t));
            }
        }
    }
    return invite;
}

std::vector<std::uint8_t> write_invite_map(const PairingInvite& invite) {
    cbor::Writer w(256);
    // The count comes from kKeys, so a new field has to be added there, here and in
    // read_invite_map together.
    w.map(kKeys.size());
    w.text("schema");
    w.text(invite.schema);
    w.text("version");
    w.text(invite.version);
    w.text("static_pk");
    w.bytes(invite.static_pk);
    w.text("name");
    w.text(invite.name);
    w.text("device");
    w.text(invite.device);
    w.text("addrs");
    w.array(invite.addrs.size());
    for (const auto& a : invite.addrs) w.text(a);
    w.text("created_at");
    w.text(invite.created_at);
    w.text("expires_at");
    w.text(invite.expires_at);
    return w.take();
}

}  // namespace

Result<PairingInvite, PairingError> create_invite(std::span<const std::uint8_t, 32> static_pk, std::string name,
                                                  std::string device, std::vector<std::string> addrs) {
    // The views point into name and device, so this check has to run before both are moved into
    // the invite. Address syntax is left to validate_invite.
    for (auto [key, value] : {std::pair<std::string_view, std::string_view>{"name", name}, {"device", device}}) {
        if (auto bad = check_field(key, value)) return unexpected(PairingError::malformed_invite(*bad));
    }
    if (addrs.empty()) return unexpected(PairingError::malformed_invite("addrs must be non-empty"));
    if (addrs.size() > kInviteMaxAddrs)
        return unexpected(
            PairingError::malformed_invite("too many addrs (max " + std::to_string(kInviteMaxAddrs) + ")"));

    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    ns -= ns % 100;  // the clock's resolution is 100 ns
    PairingInvite invite;
    invite.schema = std::string(kInviteSchema);
    invite.version = std::string(kInviteAppVersion);
    invite.static_pk.assign(static_pk.begin(), static_pk.end());
    invite.name = std::move(name);
    invite.device = std::move(device);
    invite.addrs = std::move(addrs);
    invite.created_at = iso_from_nanos(ns);
    // Starts from the same rounded instant as created_at, so the two lie 3600 s apart.
    invite.expires_at = iso_from_nanos(ns + duration_cast<nanoseconds>(kInviteLifetime).count());
    return invite;
}

// Stops at the first broken rule and reports only that one. The times are checked for form, not
// against each other or the clock.
Result<void, PairingError> validate_invite(const PairingInvite& invite) {
    auto fail = [](std::string detail) { return unexpected(PairingError::malformed_invite(std::move(detail))); };
    if (invite.schema != kInviteSchema)
        return fail("unsupported invite schema: " + invite.schema + " (expected " + std::string(kInviteSchema) + ")");
    if (invite.version.empty()) return fail("version must be non-empty");
    if (invite.static_pk.size() != 32)
        return fail("static_pk must be 32 bytes (got " + std::to_string(invite.static_pk.size()) + ")");
    if (auto bad = check_field("name", invite.name)) return fail(*bad);
    if (auto bad = check_field("device", invite.device)) return fail(*bad);
    if (invite.addrs.empty()) return fail("addrs must be non-empty");
    if (invite.addrs.size() > kInviteMaxAddrs) return fail(bad_addr_count(invite.addrs.size()));
    for (const auto& addr : invite.addrs)
        if (!parse_socket_addr(addr)) return fail("invalid addr: " + addr);
    if (!parse_wide(invite.created_at)) return fail("bad created_at: " + invite.created_at);
    if (!parse_wide(invite.expires_at)) return fail("bad expires_at: " + invite.expires_at);
    return {};
}

Result<std::string, PairingError> encode_invite(const PairingInvite& invite) {
    if (auto ok = validate_invite(invite); !ok) return unexpected(std::move(ok.error()));
    return base64url_encode(write_invite_map(invite));
}

// Bad base64url and broken field rules come back as malformed-invite errors, a bad CBOR structure
// as a CBOR error.
Result<PairingInvite, PairingError> decode_invite(std::string_view text) {
    auto bytes = base64url_decode(trim_white_space(text));
    if (!bytes) return unexpected(PairingError::malformed_invite("base64url decode: " + bytes.error()));
    auto invite = read_invite_map(*bytes);
    if (!invite) return unexpected(PairingError::cbor("decode: " + invite.error()));
    if (auto ok = validate_invite(*invite); !ok) return unexpected(std::move(ok.error()));
    return std::move(*invite);
}

Result<void, PairingError> check_invite_expiry(const PairingInvite& invite, system_clock::time_point now) {
    auto expires = parse_wide(invite.expires_at);
    if (!expires) return unexpected(PairingError::malformed_invite("bad expires_at: " + invite.expires_at));
    // With expires_at 12:00:00 the deadline is 12:15:00, so 12:14:59 still passes and 12:15:00
    // does not.
    const WideTime deadline{expires->secs + kInviteExpiryGrace.count(), expires->nanos};
    if (!(wide_from(now) < deadline)) return unexpected(PairingError::invite_expired(invite.expires_at));
    return {};
}

std::array<std::uint8_t, 32> invite_static_key(const PairingInvite& invite) {
    std::array<std::uint8_t, 32> key{};
    // The min keeps the copy within both arrays if the invite was not validated; a shorter key
    // leaves the remaining bytes zero.
    std::copy_n(invite.static_pk.begin(), std::min<std::size_t>(32, invite.static_pk.size()), key.begin());
    return key;
}

std::optional<system_clock::time_point> parse_iso8601(std::string_view text) {
    auto wide = parse_wide(text);
    if (!wide) return std::nullopt;
    // Four-digit years reach beyond the clock's range (about 1678..2262 with nanosecond ticks).
    const std::int64_t limit = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
    if (wide->secs > limit || wide->secs < -limit) return std::nullopt;
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(wide->secs) +
                                                                          nanoseconds(wide->nanos)));
}

}  // namespace yol::pairing
