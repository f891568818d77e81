#include <array>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "yol/pairing/invite.hpp"

namespace {

using namespace yol;
using namespace yol::pairing;

PairingInvite make_invite(std::string name, std::vector<std::string> addrs) {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
    auto inv = create_invite(key, std::move(name), "Desktop", std::move(addrs));
    EXPECT_TRUE(inv) << inv.error().text();
    return *inv;
}

struct Svg {
    int viewbox = 0;                              // D
    std::vector<std::pair<int, int>> dark;        // (x, y) in drawing units, path order
    std::string first_command;
};

// Splits the SVG into its four lines and checks each one's exact form. (Hand-parsed: std::regex
// recurses per repetition and overflows the stack on a long path.)
Svg parse_svg(const std::string& svg) {
    Svg out;
    std::smatch m;
    const std::string header_end = "\" stroke=\"none\">\n";
    const std::string rect = "  <rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    const std::string path_start = "  <path fill=\"#000000\" d=\"", path_end = "\"/>\n</svg>\n";
    const auto first_line_end = svg.find(header_end);
    if (first_line_end == std::string::npos) {
        ADD_FAILURE() << "no first line: " << svg.substr(0, 200);
        return out;
    }
    const std::string first_line = svg.substr(0, first_line_end + header_end.size());
    const std::regex header("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 (\\d+) (\\d+)\" stroke=\"none\">\n");
    if (!std::regex_match(first_line, m, header)) {
        ADD_FAILURE() << "first line: " << first_line;
        return out;
    }
    EXPECT_EQ(m[1], m[2]);
    out.viewbox = std::stoi(m[1]);

    std::string_view rest(svg);
    rest.remove_prefix(first_line.size());
    if (!rest.starts_with(rect + path_start) || !rest.ends_with(path_end)) {
        ADD_FAILURE() << "rect or path line: " << rest.substr(0, 200);
        return out;
    }
    rest.remove_prefix(rect.size() + path_start.size());
    rest.remove_suffix(path_end.size());

    // "M{x},{y}h1v1h-1z" repeated, nothing else.
    auto number = [&](char end) -> int {
        std::size_t n = 0;
        int v = 0;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') v = v * 10 + (rest[n++] - '0');
        if (n == 0 || n >= rest.size() || rest[n] != end) return -1;
        rest.remove_prefix(n + 1);
        return v;
    };
    while (!rest.empty()) {
        const std::string_view before = rest;
        if (!rest.starts_with("M")) break;
        rest.remove_prefix(1);
        const int x = number(',');
        const int y = number('h');
        if (x < 0 || y < 0 || !rest.starts_with("1v1h-1z")) {
            ADD_FAILURE() << "bad path command at: " << before.substr(0, 40);
            return out;
        }
        rest.remove_prefix(7);
        if (out.dark.empty()) out.first_command = std::string(before.substr(0, before.size() - rest.size()));
        out.dark.emplace_back(x, y);
    }
    EXPECT_TRUE(rest.empty()) << "left over in the path: " << rest.substr(0, 40);
    return out;
}

// Draws the unit squares into a greyscale image, `scale` pixels per module.
std::string to_pgm(const Svg& svg, int scale) {
    const int side = svg.viewbox * scale;
    std::string pixels(static_cast<std::size_t>(side) * side, '\xFF');
    for (auto [x, y] : svg.dark)
        for (int dy = 0; dy < scale; ++dy)
            for (int dx = 0; dx < scale; ++dx)
                pixels[static_cast<std::size_t>((y * scale + dy) * side + x * scale + dx)] = '\0';
    return "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n" + pixels;
}

std::string zbar_decode(const std::filesystem::path& image) {
    // stderr apart: the image library may chatter there (e.g. about a missing system bus).
    const auto errors = image.string() + ".err";
    const std::string cmd = "zbarimg --raw -q '" + image.string() + "' 2>'" + errors + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return "<popen failed>";
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    const int status = ::pclose(pipe);
    if (status != 0)
        return "<zbarimg exit " + std::to_string(status) + ": " + out + yol::test::read_file(errors) + ">";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Byte-mode capacity at level M of versions 1..40.
constexpr std::array<int, 40> kByteCapacityM = {14,   26,   42,   62,   84,   106,  122,  152,  180,  213,
                                                251,  287,  331,  362,  412,  450,  504,  560,  624,  666,
                                                711,  779,  857,  911,  997,  1059, 1125, 1190, 1264, 1370,
                                                1452, 1538, 1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331};

TEST(InviteQr, SvgCarriesExactlyTheInviteText) {
    const std::vector<PairingInvite> invites = {
        make_invite("Alice", {"192.168.1.20:41234"}),
        make_invite(std::string(32, 'w'), std::vector<std::string>(8, "[fe80::1234:5678:9abc:def0]:65535")),
    };
    yol::test::TempDir dir;
    for (const auto& inv : invites) {
        const std::string text = encode_invite(inv).value();
        auto svg_text = invite_qr_svg(inv);
        ASSERT_TRUE(svg_text) << svg_text.error().text();
        const Svg svg = parse_svg(*svg_text);
        ASSERT_FALSE(svg.dark.empty());

        // The top-left finder corner is dark and drawn first; the quiet zone is 4 modules wide.
        EXPECT_EQ(svg.first_command, "M4,4h1v1h-1z");
        int max_x = 0;
        for (auto [x, y] : svg.dark) {
            EXPECT_GE(x, 4);
            EXPECT_GE(y, 4);
            EXPECT_LT(x, svg.viewbox - 4);
            EXPECT_LT(y, svg.viewbox - 4);
            max_x = std::max(max_x, x);
        }
        // The top-right finder reaches the last column, so the symbol is max_x - 3 modules wide.
        const int size = max_x - 3;
        EXPECT_EQ(svg.viewbox, size + 8);
        EXPECT_TRUE(std::is_sorted(svg.dark.begin(), svg.dark.end(),
                                   [](auto a, auto b) { return std::pair(a.second, a.first) < std::pair(b.second, b.first); }))
            << "modules are visited row by row";

        // The smallest version that holds the text in byte mode at level M.
        int version = 1;
        while (kByteCapacityM[version - 1] < static_cast<int>(text.size())) ++version;
        EXPECT_EQ(size, 17 + 4 * version) << text.size() << " bytes";

        // An independent reader gets the text back from the drawing.
        const auto image = dir / ("qr" + std::to_string(size) + ".pgm");
        yol::test::write_file(image, to_pgm(svg, 4));
        EXPECT_EQ(zbar_decode(image), text);
    }
}

}  // namespace
