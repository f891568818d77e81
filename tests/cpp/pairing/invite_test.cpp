/*
 * Checks a pairing invite from creation to expiry, along with the time and address parsers its
 * fields go through. A fixed sample invite is the common base: tests copy it, change a field and
 * compare the exact error text. For decoding, the same sample is also held as a list of map
 * entries, so that fields can be dropped, repeated, reordered or retyped before being written as
 * CBOR and base64url. Broken text and broken field values are malformed invites, a map that cannot
 * be read is a CBOR error, and a late invite has a kind of its own.
 */
#include <array>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "yol/base/cbor.hpp"
#include "yol/base/encoding.hpp"
#include "yol/pairing/invite.hpp"
#include "yol/base/socket_addr.hpp"

namespace {

using namespace yol;
using namespace yol::pairing;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Kind = PairingError::Kind;

// The bytes run from 1 to 32, no two alike, so a shifted or swapped key shows up in a comparison.
std::array<std::uint8_t, 32> test_key() {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    return key;
}

// Passes validation as it stands. The times are fixed and one hour apart, so tests that depend on
// the clock pass their own "now" instead of the real one. Each call returns a new copy that the
// caller may edit.
PairingInvite sample_invite() {
    PairingInvite inv;
    inv.schema = "YOL-PAIRING-V1";
    inv.version = "0.29.0";
    const auto key = test_key();
    inv.static_pk.assign(key.begin(), key.end());
    inv.name = "Alice";
    inv.device = "Laptop";
    inv.addrs = {"192.168.1.20:41234", "[fe80::1]:41234"};
    inv.created_at = "2024-05-06T12:00:00.000000000Z";
    inv.expires_at = "2024-05-06T13:00:00.000000000Z";
    return inv;
}

// A failed encoding is recorded as a test failure, and the caller then goes on with an empty
// string.
std::string text_of(const PairingInvite& inv) {
    auto text = encode_invite(inv);
    EXPECT_TRUE(text) << text.error().text();
    return text ? *text : std::string();
}

// Results without a value take this overload, the others the template below. Both return "<ok>" on
// success, so one comparison covers accepted and refused cases alike.
std::string error_text(const Result<void, PairingError>& r) { return r ? "<ok>" : r.error().text(); }
template <class T>
std::string error_text(const Result<T, PairingError>& r) {
    return r ? "<ok>" : r.error().text();
}

// CBOR text string shorter than 24 bytes, written by hand.
std::string t(std::string_view s) {
    // The first byte is 0x60 plus the length, so "schema" becomes 66 followed by its six bytes.
    // From 24 bytes on, CBOR puts the length in a byte of its own, which this helper does not
    // write.
    return hex_encode(Bytes{static_cast<std::uint8_t>(0x60 + s.size())}) + hex_encode(Bytes(s.begin(), s.end()));
}

// The invite map with its entries in a chosen form, written with the CBOR writer.
struct Entry {
    std::string key;
    // Must write exactly one CBOR item; with none or two, the entry count announced by the map
    // would no longer fit what follows.
    std::function<void(cbor::Writer&)> value;
};
// Tests address entries by position, so the order matters: 0 schema, 1 version, 2 static_pk, 3
// name, 4 device, 5 addrs, 6 created_at, 7 expires_at.
std::vector<Entry> sample_entries() {
    const auto inv = sample_invite();
    // The string is captured by value because the writer function runs after this function has
    // returned.
    auto text = [](std::string s) { return [s](cbor::Writer& w) { w.text(s); }; };
    return {
        {"schema", text(inv.schema)},
        {"version", text(inv.version)},
        {"static_pk", [inv](cbor::Writer& w) { w.bytes(inv.static_pk); }},
        {"name", text(inv.name)},
        {"device", text(inv.device)},
        {"addrs",
         [inv](cbor::Writer& w) {
             // The length goes out before the elements and must match the number written after it.
             w.array(inv.addrs.size());
             for (const auto& a : inv.addrs) w.text(a);
         }},
        {"created_at", text(inv.created_at)},
        {"expires_at", text(inv.expires_at)},
    };
}
std::string invite_text_from(const std::vector<Entry>& entries) {
    cbor::Writer w;
    // The count covers repeated keys as well, so a map with a duplicate is still well-formed CBOR
    // and reaches the field checks. Nothing is validated here, unlike in encode_invite.
    w.map(entries.size());
    for (const auto& e : entries) {
        w.text(e.key);
        e.value(w);
    }
    return base64url_encode(w.data());
}

TEST(Invite, CreateFillsTheCard) {
    const auto key = test_key();
    auto inv = create_invite(key, "Alice", "Laptop", {"10.0.0.2:5000"});
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_EQ(inv->schema, "YOL-PAIRING-V1");
    EXPECT_EQ(inv->version, "0.29.0");
    EXPECT_EQ(inv->static_pk, Bytes(key.begin(), key.end()));
    EXPECT_EQ(invite_static_key(*inv), key);
    EXPECT_EQ(inv->addrs, std::vector<std::string>{"10.0.0.2:5000"});

    // Nine fraction digits of which the last two are zero: the time is written in nanoseconds but
    // moves in steps of 100.
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}00Z)");
    EXPECT_TRUE(std::regex_match(inv->created_at, iso)) << inv->created_at;
    const auto created = parse_iso8601(inv->created_at), expires = parse_iso8601(inv->expires_at);
    ASSERT_TRUE(created && expires);
    // The lifetime is exactly one hour, so both times must come from a single reading of the
    // clock. The next check allows a minute between creation and now.
    EXPECT_EQ(*expires - *created, 3600s);
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *created), 60s);
    EXPECT_TRUE(check_invite_expiry(*inv, std::chrono::system_clock::now()));
}

TEST(Invite, CreateChecksNameDeviceAndAddressCount) {
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    // Eleven characters but 33 bytes, which shows that the limit of 32 counts bytes and not
    // characters.
    std::string eleven_euros;
    for (int i = 0; i < 11; ++i) eleven_euros += euro;
    const std::vector<std::string> one = {"1.2.3.4:5"};
    struct Case {
        std::string name, device;
        std::vector<std::string> addrs;
        std::string error;  // empty: accepted
    };
    // The control character check works on code points: U+0085 is refused although neither of its
    // UTF-8 bytes is an ASCII control, and U+00A0, which starts with the same byte, passes. With
    // both texts empty the name is reported, so it is checked before the device.
    const std::vector<Case> cases = {
        {std::string(32, 'n'), "d", one, ""},
        {std::string(33, 'n'), "d", one, "malformed invite: name too long: 33 bytes (max 32)"},
        {eleven_euros, "d", one, "malformed invite: name too long: 33 bytes (max 32)"},
        {"n", std::string(40, 'd'), one, "malformed invite: device too long: 40 bytes (max 32)"},
        {"a\xC2\x85z", "d", one, "malformed invite: name contains control characters"},  // U+0085
        {"a\xC2\xA0z", "d", one, ""},                                                   // U+00A0
        {"a\x7Fz", "d", one, "malformed invite: name contains control characters"},
        {"n", "tab\there", one, "malformed invite: device contains control characters"},
        {"", "", one, "malformed invite: name must be non-empty"},
        {"n", "", one, "malformed invite: device must be non-empty"},
        {"n", "d", {}, "malformed invite: addrs must be non-empty"},
        {"n", "d", std::vector<std::string>(8, "1.2.3.4:5"), ""},
        {"n", "d", std::vector<std::string>(9, "1.2.3.4:5"), "malformed invite: too many addrs (max 8)"},
        // Entries are parsed when the invite is encoded, not when it is created.
        {"n", "d", {"not an address"}, ""},
    };
    for (const auto& c : cases) {
        auto inv = create_invite(test_key(), c.name, c.device, c.addrs);
        // An empty expected error stands for success.
        EXPECT_EQ(error_text(inv), c.error.empty() ? "<ok>" : c.error) << c.name << " / " << c.device;
        if (!inv) {
            EXPECT_EQ(inv.error().kind(), Kind::MalformedInvite);
        }
    }
}

TEST(Invite, ValidationStopsAtTheFirstFailingCheck) {
    using Edit = std::function<void(PairingInvite&)>;
    // Several edits break two fields at once, and the expected text names the one checked first.
    // The order is schema, version, static_pk, name, device, number of addresses, each address,
    // created_at, expires_at. Nine entries of "bad" therefore report the count and not the first
    // address. The version only has to be non-empty; its content is not compared.
    const std::vector<std::pair<Edit, std::string>> cases = {
        {[](PairingInvite&) {}, ""},
        {[](PairingInvite& i) { i.version = "anything at all"; }, ""},
        {[](PairingInvite& i) { i.addrs = std::vector<std::string>(8, "[::1]:1"); }, ""},
        {[](PairingInvite& i) { i.schema = "YOL-PAIRING-V2"; },
         "unsupported invite schema: YOL-PAIRING-V2 (expected YOL-PAIRING-V1)"},
        {[](PairingInvite& i) { i.schema = ""; i.version = ""; }, "unsupported invite schema:  (expected YOL-PAIRING-V1)"},
        {[](PairingInvite& i) { i.version = ""; i.name = ""; }, "version must be non-empty"},
        {[](PairingInvite& i) { i.static_pk.pop_back(); }, "static_pk must be 32 bytes (got 31)"},
        {[](PairingInvite& i) { i.static_pk.clear(); i.name = ""; }, "static_pk must be 32 bytes (got 0)"},
        {[](PairingInvite& i) { i.name = std::string(33, 'x'); i.device = ""; }, "name too long: 33 bytes (max 32)"},
        {[](PairingInvite& i) { i.device = "\x1B[31m"; }, "device contains control characters"},
        {[](PairingInvite& i) { i.addrs.clear(); }, "addrs must be non-empty"},
        {[](PairingInvite& i) { i.addrs = std::vector<std::string>(9, "bad"); }, "too many addrs: 9 (max 8)"},
        {[](PairingInvite& i) { i.addrs.push_back("pairing.example:41234"); }, "invalid addr: pairing.example:41234"},
        {[](PairingInvite& i) { i.addrs.push_back("localhost:1"); i.created_at = "x"; }, "invalid addr: localhost:1"},
        {[](PairingInvite& i) { i.created_at = "yesterday"; i.expires_at = ""; }, "bad created_at: yesterday"},
        {[](PairingInvite& i) { i.expires_at = "2024-05-06 13:00:00Z"; }, "bad expires_at: 2024-05-06 13:00:00Z"},
    };
    for (const auto& [edit, detail] : cases) {
        // Starts from the valid sample each time, so edits do not pile up.
        auto inv = sample_invite();
        edit(inv);
        auto ok = validate_invite(inv);
        EXPECT_EQ(error_text(ok), detail.empty() ? "<ok>" : "malformed invite: " + detail);
        if (!ok) {
            EXPECT_EQ(ok.error().kind(), Kind::MalformedInvite);
        }
        // Encoding and the QR code refuse the same invite with the same error.
        EXPECT_EQ(error_text(encode_invite(inv)), error_text(ok));
        // An invite that cannot be encoded must not end up in a QR code either.
        EXPECT_EQ(error_text(invite_qr_svg(inv)), error_text(ok));
    }
}

TEST(Invite, EncodesTheExactMapAndDecodesItBack) {
    const auto inv = sample_invite();
    const std::string text = text_of(inv);
    // The URL alphabet without "=" padding.
    EXPECT_TRUE(std::regex_match(text, std::regex("[A-Za-z0-9_-]+"))) << text;

    // Spelled out by hand so that a shared mistake in writer and reader cannot hide. a8 opens a
    // map of eight pairs, 5820 a byte string of 32 bytes and 82 an array of two. The times are 30
    // bytes long, too long for t(), hence 78 followed by the length 1e.
    std::string expected = "a8" + t("schema") + t("YOL-PAIRING-V1") + t("version") + t("0.29.0") + t("static_pk") +
                           "5820" + hex_encode(inv.static_pk) + t("name") + t("Alice") + t("device") + t("Laptop") +
                           t("addrs") + "82" + t("192.168.1.20:41234") + t("[fe80::1]:41234") + t("created_at") +
                           "78" "1e" + hex_encode(Bytes(inv.created_at.begin(), inv.created_at.end())) +
                           t("expires_at") + "78" "1e" +
                           hex_encode(Bytes(inv.expires_at.begin(), inv.expires_at.end()));
    EXPECT_EQ(hex_encode(base64url_decode(text).value()), expected);

    auto back = decode_invite(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->schema, inv.schema);
    EXPECT_EQ(back->version, inv.version);
    EXPECT_EQ(back->static_pk, inv.static_pk);
    EXPECT_EQ(back->name, inv.name);
    EXPECT_EQ(back->device, inv.device);
    EXPECT_EQ(back->addrs, inv.addrs);
    EXPECT_EQ(back->created_at, inv.created_at);
    EXPECT_EQ(back->expires_at, inv.expires_at);
}

TEST(Invite, DecodeTrimsWhiteSpaceAndRejectsBadBase64url) {
    const std::string text = text_of(sample_invite());
    // Trimming goes beyond ASCII: the byte sequences are the UTF-8 forms of U+3000, U+00A0 and
    // U+0085.
    for (const std::string& around : {std::string(" "), std::string("\r\n\t "), std::string("\xE3\x80\x80"),
                                      std::string("\xC2\xA0\xC2\x85\n")}) {
        auto inv = decode_invite(around + text + around);
        ASSERT_TRUE(inv) << inv.error().text();
        EXPECT_EQ(inv->name, "Alice");
    }
    // Padding, a space inside, the standard alphabet, an impossible length, non-zero spare bits.
    const std::vector<std::string> bad = {text + "=", text + "==", text.substr(0, 10) + " " + text.substr(10),
                                          "+" + text.substr(1), "AAAAA", "AB"};
    for (const auto& b : bad) {
        auto inv = decode_invite(b);
        ASSERT_FALSE(inv) << b;
        EXPECT_EQ(inv.error().kind(), Kind::MalformedInvite);
        // rfind with position 0 tests for a prefix; the detail after it is left open.
        EXPECT_EQ(inv.error().text().rfind("malformed invite: base64url decode: ", 0), 0u) << inv.error().text();
    }
}

TEST(Invite, DecodeReadsTheMapStrictly) {
    using Edit = std::function<void(std::vector<Entry>&)>;
    // Returns an edit that removes the entry with the given key. The key is copied into the edit,
    // which runs long after this call has ended.
    auto erase = [](std::string key) {
        return [key](std::vector<Entry>& es) {
            std::erase_if(es, [&](const Entry& e) { return e.key == key; });
        };
    };
    const std::vector<std::pair<Edit, std::string>> failing = {
        {erase("created_at"), "missing field `created_at`"},
        {erase("schema"), "missing field `schema`"},
        {[](std::vector<Entry>& es) { es.push_back(es[3]); }, "duplicate field `name`"},
        {[](std::vector<Entry>& es) { es[2].value = [](cbor::Writer& w) {
             w.array(32);
             // Thirty-two small integers have the right count and would fit in bytes, yet an array
             // is not accepted in place of a byte string.
             for (int i = 0; i < 32; ++i) w.unsigned_int(1);
         }; }, "field `static_pk`: invalid type: array, expected a byte string"},
        {[](std::vector<Entry>& es) { es[5].value = [](cbor::Writer& w) { w.text("1.2.3.4:5"); }; },
         "field `addrs`: invalid type: text string, expected an array"},
        {[](std::vector<Entry>& es) { es[0].value = [](cbor::Writer& w) { w.null(); }; },
         "field `schema`: invalid type: simple value, expected a text string"},
    };
    for (const auto& [edit, reason] : failing) {
        auto entries = sample_entries();
        edit(entries);
        auto inv = decode_invite(invite_text_from(entries));
        ASSERT_FALSE(inv) << reason;
        // A map of the wrong shape is a CBOR error, whereas a readable map with bad values, as at
        // the end of this test, is a malformed invite.
        EXPECT_EQ(inv.error().kind(), Kind::Cbor) << inv.error().text();
        EXPECT_EQ(inv.error().text(), "cbor: decode: " + reason);
    }

    // Any key order, unknown keys and an indefinite-length key are read.
    auto entries = sample_entries();
    std::reverse(entries.begin(), entries.end());
    // The unknown entry holds a nested value, a map with an empty array inside, so the reader has
    // to skip a whole item and not just one byte. It goes in at position 3 and leaves position 0,
    // now expires_at after the reversal, where it was.
    entries.insert(entries.begin() + 3, Entry{"future_field", [](cbor::Writer& w) {
                                                  w.map(1);
                                                  w.text("x");
                                                  w.array(0);
                                              }});
    entries[0].value = [](cbor::Writer& w) { w.text("2024-05-06T15:00:00+02:00"); };  // expires_at
    auto inv = decode_invite(invite_text_from(entries));
    ASSERT_TRUE(inv) << inv.error().text();
    // The time is kept as written, offset included, and not converted to UTC.
    EXPECT_EQ(inv->expires_at, "2024-05-06T15:00:00+02:00");
    EXPECT_EQ(inv->addrs, sample_invite().addrs);

    // static_pk as an indefinite-length byte string in two chunks; trailing bytes after the map fail.
    const std::string pk_key = t("static_pk"), pk_def = "5820" + hex_encode(sample_invite().static_pk);
    std::string map_hex = hex_encode(base64url_decode(text_of(sample_invite())).value());
    // 5f opens a byte string of unknown length, each 50 announces a chunk of 16 bytes and ff
    // closes it. In pk_def the first four hex digits are the header, the next 32 are the first 16
    // key bytes, and the rest starts at 36.
    const std::string chunked = "5f" "50" + pk_def.substr(4, 32) + "50" + pk_def.substr(36) + "ff";
    // Searches for key and value together, then replaces only the value, so the eight-pair map
    // around it stays intact.
    map_hex.replace(map_hex.find(pk_key + pk_def) + pk_key.size(), pk_def.size(), chunked);
    auto chunked_inv = decode_invite(base64url_encode(hex_decode(map_hex).value()));
    ASSERT_TRUE(chunked_inv) << chunked_inv.error().text();
    EXPECT_EQ(chunked_inv->static_pk, sample_invite().static_pk);
    // The added 00 is a complete CBOR item, the integer 0, yet nothing may follow the map.
    auto trailing = decode_invite(base64url_encode(hex_decode(map_hex + "00").value()));
    EXPECT_EQ(error_text(trailing).rfind("cbor: decode: trailing data", 0), 0u) << error_text(trailing);

    // A well-formed map that fails validation is a MalformedInvite.
    auto long_name = sample_entries();
    long_name[3].value = [](cbor::Writer& w) { w.text(std::string(40, 'x')); };
    EXPECT_EQ(error_text(decode_invite(invite_text_from(long_name))),
              "malformed invite: name too long: 40 bytes (max 32)");
}

TEST(Invite, ExpiryAllowsFifteenMinutesOfGrace) {
    auto inv = sample_invite();
    const auto expires = parse_iso8601(inv.expires_at).value();
    // Offsets from the expiry time and whether the invite is still accepted. The limit of 900
    // seconds is itself too late: one nanosecond earlier passes, the exact moment does not.
    const std::vector<std::pair<std::chrono::system_clock::duration, bool>> cases = {
        {-1h, true}, {0s, true}, {899s, true}, {900s - 1ns, true}, {900s, false}, {3600s, false},
    };
    for (const auto& [after, ok] : cases) {
        auto r = check_invite_expiry(inv, expires + after);
        EXPECT_EQ(error_text(r), ok ? "<ok>" : "invite expired at 2024-05-06T13:00:00.000000000Z")
            << std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
        if (!r) {
            EXPECT_EQ(r.error().kind(), Kind::InviteExpired);
        }
    }

    // The text is reported as received; offsets and far-future years are understood.
    inv.expires_at = "2024-05-06T15:00:00+02:00";
    // 15:00 at +02:00 is 13:00 UTC, the same instant as in the sample, so the limit falls at the
    // same 900 seconds. The message quotes the text and not the converted time.
    EXPECT_EQ(error_text(check_invite_expiry(inv, expires + 900s)), "invite expired at 2024-05-06T15:00:00+02:00");
    EXPECT_TRUE(check_invite_expiry(inv, expires + 899s));
    // A 64-bit count of nanoseconds since 1970 ends in the year 2262. A date this far ahead must
    // not wrap round and look expired.
    inv.expires_at = "9999-12-31T23:59:59Z";
    EXPECT_TRUE(check_invite_expiry(inv, expires));
    // The same at the other end: year 1 lies before what such a count can hold and must still come
    // out as past.
    inv.expires_at = "0001-01-01T00:00:00Z";
    EXPECT_FALSE(check_invite_expiry(inv, expires));
    // An expiry that cannot be read is an error, never an invite without an end, and it is
    // reported as malformed and not as expired.
    inv.expires_at = "soon";
    EXPECT_EQ(error_text(check_invite_expiry(inv, expires)), "malformed invite: bad expires_at: soon");

    // created_at takes no part in the decision.
    inv = sample_invite();
    // Far later than the expiry time, which a check of created_at would have to object to.
    inv.created_at = "2099-01-01T00:00:00Z";
    EXPECT_TRUE(check_invite_expiry(inv, expires));
}

TEST(Iso8601, ParsesUtcAndOffsetForms) {
    using namespace std::chrono;
    const auto base = sys_days{year{2024} / 5 / 6} + 12h;
    // An offset is subtracted to get UTC: 14:30 at +02:30 and 11:00 at -01:00 are both 12:00.
    // Fractions may have fewer than nine digits, so .5 is 500 ms, but a bare point is refused.
    // Dates must exist: 29 February is valid in 2024 and not in 2023. A missing zone, a trailing
    // space, a one-digit month, hour 24 and an offset without a colon are refused.
    const std::vector<std::pair<std::string, std::optional<system_clock::time_point>>> cases = {
        {"2024-05-06T12:00:00.000000000Z", base},
        {"2024-05-06T12:00:00Z", base},
        {"2024-05-06T12:00:00.5Z", base + 500ms},
        {"2024-05-06T12:00:00.0000001Z", base + 100ns},
        {"2024-05-06T14:30:00+02:30", base},
        {"2024-05-06T11:00:00-01:00", base},
        {"2024-02-29T00:00:00Z", sys_days{year{2024} / 2 / 29}},
        {"1970-01-01T00:00:00.000000000Z", system_clock::time_point{}},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-05-06T24:00:00Z", std::nullopt},
        {"2024-05-06T12:00:00", std::nullopt},
        {"2024-05-06T12:00:00.Z", std::nullopt},
        {"2024-05-06T12:00:00Z ", std::nullopt},
        {"2024-5-06T12:00:00Z", std::nullopt},
        {"2024-05-06T12:00:00+0200", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_iso8601(text), expected) << text;
}

TEST(SocketAddr, AcceptsOnlyLiteralAddressesWithAPort) {
    // Pairs of input and normal form. Formatting lowers the hex digits and shortens the zeros, so
    // FE80:0:0:0:0:0:0:1 comes back as fe80::1. Both ends of the port range, 0 and 65535, are
    // accepted.
    const std::vector<std::pair<std::string, std::string>> good = {
        {"1.2.3.4:5", "1.2.3.4:5"},
        {"192.168.1.20:65535", "192.168.1.20:65535"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[::1]:41234", "[::1]:41234"},
        {"[FE80:0:0:0:0:0:0:1]:80", "[fe80::1]:80"},
        {"[::ffff:10.0.0.1]:80", "[::ffff:10.0.0.1]:80"},
    };
    for (const auto& [text, canonical] : good) {
        auto ep = parse_socket_addr(text);
        ASSERT_TRUE(ep) << text << ": " << ep.error();
        EXPECT_EQ(format_socket_addr(*ep), canonical);
    }
    // Host names are refused, not looked up. IPv6 needs brackets and IPv4 must not have them; a
    // zone such as %eth0, a sign before the port and leading zeros are refused too. The explicit
    // length 15 keeps the zero byte inside the string: a parser that stopped there would see a
    // plain 1.2.3.4.
    const std::vector<std::string> bad = {
        "", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:-1", "1.2.3.4:+80", "1.2.3.4:8 0", " 1.2.3.4:80",
        "1.2.3:80", "01.2.3.4:80", "1.2.3.256:80", "localhost:80", "pairing.example:80", "::1:80", "[::1]",
        "[::1]80", "[1.2.3.4]:80", "[fe80::1%eth0]:80", std::string("1.2.3.4\0junk:80", 15),
        // Forms some systems' own parsers take.
        "1.2.3.4.5:80", "1..2.3:80", ".1.2.3:80", "1.2.3.:80", "1.2.3.04:80", "0x1.2.3.4:80", "1.2.3.4 :80",
        "1.2.3.1000:80", "256.0.0.1:80", "1:80",
    };
    for (const auto& text : bad) EXPECT_FALSE(parse_socket_addr(text)) << text;
}

}  // namespace
