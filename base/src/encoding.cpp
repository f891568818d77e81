/*
 * Converts between raw values and text: base64url, hex, timestamps, errno messages and UTF-8
 * checks. The decoders are strict and report a failure as a message that gives an offset where
 * there is one to give. The functions keep no state between calls. The two UTF-8 functions apply
 * the same byte ranges, one to describe the first error and the other to replace bad bytes and
 * carry on.
 */
#include "yol/base/encoding.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <sodium.h>

namespace yol {

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // The library's length counts the terminating NUL, which the resize below cuts off again.
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
    out.resize(std::strlen(out.c_str()));
    return out;
}

Result<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text) {
    // Four symbols carry three bytes; the 3 extra bytes cover the rounding down. Four symbols get
    // room for 6 bytes and use 3, and len gives the true size afterwards.
    std::vector<std::uint8_t> out(text.size() * 3 / 4 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                               sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // Because an end pointer is passed, the library may stop at a foreign symbol and still return
    // 0, so the end has to be compared as well.
    if (rc != 0 || end != text.data() + text.size()) {
        std::size_t at = end ? static_cast<std::size_t>(end - text.data()) : 0;
        // A stop before the end of the text means a bad symbol there. Otherwise all symbols were
        // fine but did not add up to whole bytes: "A" holds just 6 bits and gets the second
        // message.
        if (rc == 0 || at < text.size())
            return unexpected("invalid base64url symbol at offset " + std::to_string(at));
        return unexpected(std::string("invalid base64url length or trailing bits"));
    }
    out.resize(len);
    return out;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

namespace {

int hex_nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The caller must supply at least two characters for each byte of out, as the length is not
// checked here. The result is empty on success, otherwise the index of the first bad pair; bytes
// before that pair have already been written.
std::optional<std::size_t> hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_nibble(text[2 * i]), lo = hex_nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return i;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return std::nullopt;
}

Result<std::vector<std::uint8_t>, std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) return unexpected(std::string("odd number of hex digits"));
    std::vector<std::uint8_t> out(text.size() / 2);
    if (auto bad = hex_decode_into(text, out)) {
        // Turns the pair index into a character offset. In "00g1" pair 1 is bad in its first
        // digit, which gives 2; in "001g" the first digit is good, which gives 3.
        const std::size_t at = hex_nibble(text[2 * *bad]) < 0 ? 2 * *bad : 2 * *bad + 1;
        return unexpected("invalid hex character at offset " + std::to_string(at));
    }
    return out;
}

std::string iso_from_nanos(std::int64_t nanos) {
    std::int64_t secs = nanos / 1'000'000'000;
    std::int64_t frac = nanos % 1'000'000'000;
    // Division rounds toward zero, so a time before 1970 leaves a negative fraction. For -1 the
    // pair (0, -1) becomes (-1, 999999999), printed as 1969-12-31T23:59:59.999999999Z.
    if (frac < 0) {
        frac += 1'000'000'000;
        secs -= 1;
    }
    // The civil calendar of <chrono>: no C library time call, the same on every system.
    using namespace std::chrono;
    const sys_seconds at{seconds{secs}};
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%09lldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<long long>(frac));
    return buf;
}

std::string now_iso() {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // The stored timestamps carry 100-nanosecond resolution.
    return iso_from_nanos(ns - ns % 100);
}

std::uint64_t now_millis() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0, where a plain cast would wrap to a huge number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string os_error_text(int err) {
    // The C library's text for the errno value (strerror's), without its thread-safety variants.
    return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// Returns an empty string for valid UTF-8, otherwise a message about the first error.
std::string utf8_error(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t need;
        // Only the second byte has a range that depends on the first. The tighter bounds rule out
        // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4); C0, C1 and F5
        // upward cannot start a sequence at all.
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) need = 1;
        else if (c == 0xE0) need = 2, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) need = 2;
        else if (c == 0xED) need = 2, hi = 0x9F;  // no surrogates
        else if (c >= 0xEE && c <= 0xEF) need = 2;
        else if (c == 0xF0) need = 3, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) need = 3;
        else if (c == 0xF4) need = 3, hi = 0x8F;
        else return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        std::size_t good = 1;
        for (std::size_t k = 1; k <= need; ++k) {
            // Tested byte by byte, so a wrong byte is reported before a missing one. E2 82 at the
            // end of the text is incomplete, while E2 28 is an invalid sequence of 1 byte.
            if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            unsigned char b = p[i + k];
            unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h)
                return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " + std::to_string(i);
            ++good;
        }
        i += need + 1;
    }
    return {};
}

// Replaces each broken sequence, taken as far as it was valid, with one U+FFFD. The bytes E2 82 41
// become one replacement and then "A".
std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Expected length and the allowed range of the second byte (no overlongs, no
        // surrogates, nothing above U+10FFFF).
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) len = 3, lo = 0xA0;
        else if (b == 0xED) len = 3, hi = 0x9F;
        else if (b >= 0xE1 && b <= 0xEF) len = 3;
        else if (b == 0xF0) len = 4, lo = 0x90;
        else if (b == 0xF4) len = 4, hi = 0x8F;
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        // Starts at 1 so that a byte which cannot begin a sequence is still consumed and the outer
        // loop moves on.
        std::size_t good = 1;  // bytes of a valid prefix seen so far
        if (len) {
            while (good < len && i + good < n) {
                const unsigned char c = p[i + good];
                const bool ok = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
                if (!ok) break;
                ++good;
            }
        }
        if (len && good == len) {
            out.append(reinterpret_cast<const char*>(p + i), len);
        } else {
            out.append(kReplacement);
        }
        // The byte that broke the sequence is not skipped; it is read again as a possible start.
        i += good;
    }
    return out;
}

}  // namespace yol
