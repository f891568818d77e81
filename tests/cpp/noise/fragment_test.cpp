/*
 * Feeds a Reassembler hand-built fragments and checks what each push reports: an error, or whether
 * the message is now complete. The helper puts filler bytes behind a real header, so the announced
 * total and the bytes delivered can disagree. One test joins valid fragments and takes the body;
 * the other runs a table of broken sequences in which the last fragment must be the one refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "yol/noise/fragment.hpp"

using namespace yol;
using namespace yol::noise;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The chunk length is not checked against total, so callers can build fragments that fall short of
// the announced length or pass it. resize counts the header too: a chunk of 0 leaves the header
// alone.
Bytes fragment(std::uint32_t total, std::uint32_t index, std::size_t chunk) {
    Bytes f;
    write_fragment_header(f, total, index);
    f.resize(kFragmentHeader + chunk, 0xab);
    return f;
}

TEST(Reassembler, JoinsInOrderFragmentsAndReportsCompletion) {
    Reassembler r;
    auto first = r.push(fragment(70000, 0, kMaxChunk));
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    // This chunk brings the count to exactly 70000, so push now yields true and the body can be
    // taken.
    auto last = r.push(fragment(70000, 1, 70000 - kMaxChunk));
    ASSERT_TRUE(last);
    EXPECT_TRUE(*last);
    EXPECT_EQ(r.take(), Bytes(70000, 0xab));

    Reassembler empty;  // an empty body is one header-only fragment
    auto done = empty.push(fragment(0, 0, 0));
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
    EXPECT_TRUE(empty.take().empty());
}

// Every malformed sequence is refused with its text, at the fragment that breaks it.
TEST(Reassembler, RefusesMalformedSequences) {
    struct Case {
        const char* name;
        std::vector<Bytes> fragments;
        std::string error;
    };
    // The overshoot case shows that lengths add up across fragments: 65511 + 10000 = 75511, past
    // the announced 70000. In the mismatch case the index 1 is the one due, so only the total is
    // wrong.
    const std::vector<Case> cases = {
        {"first fragment not 0", {fragment(5, 1, 5)}, "transport message decrypt failed: expected fragment 0, got 1"},
        {"7-byte fragment", {Bytes(7, 0)}, "transport message decrypt failed: fragment too short: 7 bytes"},
        {"later fragment too short",
         {fragment(100, 0, 10), Bytes(5, 0)},
         "transport message decrypt failed: fragment too short: 5 bytes"},
        {"more than announced", {fragment(10, 0, 12)}, "transport message decrypt failed: reassembled length 12 != expected 10"},
        {"overshoot on a later fragment",
         {fragment(70000, 0, 65511), fragment(70000, 1, 10000)},
         "transport message decrypt failed: reassembled length 75511 != expected 70000"},
        {"total changes",
         {fragment(100, 0, 10), fragment(99, 1, 10)},
         "transport message decrypt failed: fragment total_len mismatch: 99 vs 100"},
        {"skipped index",
         {fragment(100, 0, 10), fragment(100, 2, 10)},
         "transport message decrypt failed: out-of-order fragment: got 2, expected 1"},
        {"repeated index",
         {fragment(100, 0, 10), fragment(100, 1, 10), fragment(100, 1, 10)},
         "transport message decrypt failed: out-of-order fragment: got 1, expected 2"},
        {"announced total too large", {fragment(1052673, 0, 10)},
         "transport message too large: 1052673 bytes (max 1052672)"},
        {"largest possible total", {fragment(0xffffffff, 0, 10)},
         "transport message too large: 4294967295 bytes (max 1052672)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reassembler r;
        std::string error;
        // Stops at the first refusal. If nothing is refused, error stays empty and the comparison
        // after the loop fails.
        for (std::size_t i = 0; i < c.fragments.size() && error.empty(); ++i) {
            auto pushed = r.push(c.fragments[i]);
            if (!pushed) {
                error = pushed.error().text();
                EXPECT_EQ(i, c.fragments.size() - 1) << "refused before the breaking fragment";
            } else {
                EXPECT_FALSE(*pushed) << "complete before the breaking fragment";
            }
        }
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
