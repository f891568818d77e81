/*
 * Tests the commands that save and open vault files and copy text, with a fake shell in place of
 * real dialogs and the real clipboard. A test scripts the dialog's outcome first, runs the
 * command, then looks at the request the shell recorded, the JSON answer and the files on disk.
 * Scripting a cancelled dialog is the way to inspect a save request without writing anything.
 * Folders remembered from earlier choices live in the harness, so the order of calls within one
 * harness matters.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "commands/save_dialog.hpp"
#include "support/app_fixture.hpp"
#include "support/file_faults.hpp"
#include "yol/base/encoding.hpp"
#include "support/owner_only.hpp"

namespace {

using namespace yol::app;
using yol::test::AppHarness;
using yol::test::FakeShell;
using yol::test::ScopedEnv;
using yol::test::read_file;
using yol::test::show;
using yol::test::write_file;
using Json = nlohmann::ordered_json;

// Builds the object form of the payload. The command also takes a two-element array, which is
// covered separately below.
Json save_args(const std::string& filename, const std::string& text) {
    return {{"payload", {{"filename", filename}, {"text", text}}}};
}

// Only the final extension decides, in any letter case. ".txt" alone counts as one, "txt" without
// a dot does not, and "notes.txt.json" goes by its last part. Anything else, the empty name
// included, gets the vault filter.
TEST(SaveVaultFile, FilterFollowsTheSuggestedName) {
    AppHarness h;
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"vault-20240101.vault.json", "Vault", "json"},
        {"vault-recovery-20240101.txt", "Recovery sheet", "txt"},
        {"SHEET.TXT", "Recovery sheet", "txt"},
        {"a.Txt", "Recovery sheet", "txt"},
        {".txt", "Recovery sheet", "txt"},
        {"txt", "Vault", "json"},
        {"notes.txt.json", "Vault", "json"},
        {"", "Vault", "json"},
    };
    for (const auto& [name, filter, ext] : cases) {
        h.shell.script(FakeShell::cancelled());
        auto r = h.run("save_vault_file", save_args(name, "x"));
        ASSERT_TRUE(r.ok) << show(r);
        // Requests pile up over the loop, so the newest one belongs to this case.
        auto req = h.shell.save_requests().back();
        EXPECT_EQ(req.title, "Save vault file");
        EXPECT_EQ(req.suggested_name, name);
        EXPECT_EQ(req.filter.name, filter) << name;
        EXPECT_EQ(req.filter.extensions, std::vector<std::string>{ext}) << name;
    }
}

// The folder offered is Downloads inside the home folder if that is a folder, else the home folder
// itself, else none.
TEST(SaveVaultFile, DefaultFolderFromHomeOrProfile) {
    yol::test::TempDir homes;
    std::filesystem::create_directories(homes / "with/Downloads");
    std::filesystem::create_directories(homes / "without");
    // A plain file with the name Downloads: a check for mere existence would offer it as a folder.
    write_file(homes / "file-downloads/Downloads", "not a folder");
    const std::string with = (homes / "with").string(), without = (homes / "without").string(),
                      filedl = (homes / "file-downloads").string(),
                      with_downloads = (homes / "with" / "Downloads").string();
    struct Case {
        std::optional<std::string> home, profile, folder;
    };
    // HOME wins whenever it is set. The second case shows it: the profile has a Downloads folder,
    // but HOME has none and is still the one offered. USERPROFILE matters only with HOME unset.
    const std::vector<Case> cases = {
        {with, std::nullopt, with_downloads},
        {without, with, without},
        {filedl, std::nullopt, filedl},
        {std::nullopt, with, with_downloads},
        {std::nullopt, without, without},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    AppHarness h;
    for (const auto& c : cases) {
        // Both variables are set or cleared for one round and restored at its end, so cases do not
        // leak into each other or into the other tests.
        ScopedEnv home("HOME", c.home);
        ScopedEnv profile("USERPROFILE", c.profile);
        h.shell.script(FakeShell::cancelled());
        auto r = h.run("save_vault_file", save_args("v.json", "x"));
        ASSERT_TRUE(r.ok) << show(r);
        EXPECT_EQ(h.shell.save_requests().back().folder, c.folder)
            << "HOME=" << c.home.value_or("-") << " USERPROFILE=" << c.profile.value_or("-");
    }
}

TEST(SaveVaultFile, WritesTheTextExactly) {
    AppHarness h;
    auto path = h.dir / "out.vault.json";
    write_file(path, std::string(4096, 'o'));  // longer old content must not survive
    // Two-byte and three-byte UTF-8 characters, a CRLF and two trailing newlines: translating line
    // ends, trimming or re-encoding would each change the bytes read back.
    const std::string text = "{\"v\":1,\"t\":\"\xc3\xa4\xe2\x82\xac\"}\r\n\n";
    h.shell.script(FakeShell::chosen(path.string()));
    auto r = h.run("save_vault_file", save_args("out.vault.json", text));
    ASSERT_TRUE(r.ok) << show(r);
    EXPECT_EQ(r.value.dump(), Json({{"saved", true}, {"path", path.string()}}).dump());
    EXPECT_EQ(read_file(path), text);

    // The two-element array form.
    auto second = h.dir / "sheet.txt";
    h.shell.script(FakeShell::chosen(second.string()));
    // Filename first, then text. An empty text must still produce a file, of length 0, and the
    // filter follows the name just as in the object form.
    r = h.run("save_vault_file", {{"payload", Json::array({"sheet.txt", ""})}});
    ASSERT_TRUE(r.ok) << show(r);
    EXPECT_TRUE(std::filesystem::exists(second));
    EXPECT_EQ(read_file(second), "");
    EXPECT_EQ(h.shell.save_requests().back().filter.name, "Recovery sheet");
}

// Cancelling is a normal answer with saved false and a null path. A dialog that goes away, a
// choice that is not a local path and a failed write are errors, each with its own prefix.
TEST(SaveVaultFile, CancelAndFailures) {
    AppHarness h;
    struct Case {
        FakeShell::Step step;
        bool ok;
        std::string expected;  // result JSON, or error text prefix
    };
    const std::vector<Case> cases = {
        {FakeShell::cancelled(), true, R"({"saved":false,"path":null})"},
        {FakeShell::dropped(), false, "save dialog channel closed: "},
        {FakeShell::invalid("content://not-local"), false, "invalid path: content://not-local"},
        {FakeShell::chosen((h.dir / "missing/x.json").string()), false,
         "write failed: No such file or directory (os error 2)"},
        {FakeShell::chosen(h.dir.path().string()), false,
         "write failed: " + yol::os_error_text(yol::test::kDirectoryAsFile)},
    };
    for (const auto& c : cases) {
        h.shell.script(c.step);
        auto r = h.run("save_vault_file", save_args("x.json", "data"));
        ASSERT_EQ(r.ok, c.ok) << show(r);
        if (c.ok)
            EXPECT_EQ(r.value.dump(), c.expected);
        else
            EXPECT_EQ(r.error.rfind(c.expected, 0), 0u) << r.error;
    }
    // The failed save to missing/x.json must not have created the folder on its way.
    EXPECT_FALSE(std::filesystem::exists(h.dir / "missing"));
}

// Only the named files are in `dir`: no temporary file was left behind.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // directory_iterator gives no particular order, so the names are sorted to be comparable with
    // a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// A save that fails half-way must leave the previous vault readable and no partial file beside it.
// The folder is used for nothing else, so listing it shows any leftover.
TEST(SaveVaultFile, AFailedWriteKeepsTheOldFile) {
    AppHarness h;
    const auto folder = h.dir / "saves";
    std::filesystem::create_directories(folder);
    const auto path = folder / "keep.vault.json";
    const std::string old = "{\"old\":\"vault\"}";
    write_file(path, old);

    // The disk fills part-way through the new text.
    h.shell.script(FakeShell::chosen(path.string()));
    CommandResult r;
    {
        // The text is 1 MiB and the limit 4096 bytes, so writing starts and then fails. The inner
        // scope confines the fault to this one save; the later saves in this test need a working
        // disk.
        yol::test::DiskFullAt full(4096);
        r = h.run("save_vault_file", save_args("keep.vault.json", std::string(1 << 20, 'n')));
    }
    EXPECT_EQ(r.error.rfind("write failed: " + yol::os_error_text(ENOSPC), 0), 0u) << show(r);
    EXPECT_EQ(read_file(path), old);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"keep.vault.json"});

    // The same for the backup writer (0600), and a save that works replaces the file whole.
    h.shell.script(FakeShell::chosen(path.string()));
    r = h.run("save_vault_file", save_args("keep.vault.json", "new"));
    ASSERT_TRUE(r.ok) << show(r);
    EXPECT_EQ(read_file(path), "new");
    // The result is false on success and holds the error otherwise. The last argument asks for a
    // file that only its owner can read, checked on the next line.
    ASSERT_FALSE(yol::app::replace_file(folder / "backup.json", "secret", true));
    EXPECT_TRUE(yol::test::is_owner_only(folder / "backup.json"));
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"backup.json", "keep.vault.json"}));
}

TEST(FileDialogs, StartInTheFolderLastChosen) {
    AppHarness h;
    const auto home = h.dir / "home", a = h.dir / "a", b = h.dir / "b";
    for (const auto& d : {home, a, b}) std::filesystem::create_directories(d);
    write_file(b / "v.json", "{}");
    ScopedEnv home_env("HOME", home.string());
    ScopedEnv profile("USERPROFILE", std::nullopt);
    // Returns the folder the dialog was offered, which was decided before the user's choice. The
    // effect of a chosen path therefore shows up only in the next call.
    auto save_folder = [&](FakeShell::Step step) {
        h.shell.script(std::move(step));
        EXPECT_TRUE(h.run("save_vault_file", save_args("x.vault.json", "x")).ok);
        return h.shell.save_requests().back().folder;
    };
    auto open_folder = [&](FakeShell::Step step) {
        h.shell.script(std::move(step));
        EXPECT_TRUE(h.run("pick_vault_file").ok);
        return h.shell.open_requests().back().folder;
    };
    EXPECT_EQ(save_folder(FakeShell::chosen((a / "x.vault.json").string())), home.string());
    EXPECT_EQ(save_folder(FakeShell::cancelled()), a.string());
    // The first open dialog gets no folder at all: it neither falls back to the home folder nor
    // takes over the one remembered for saving.
    EXPECT_EQ(open_folder(FakeShell::chosen((b / "v.json").string())), std::nullopt);
    // The previous call chose b/v.json, so its folder is offered now.
    EXPECT_EQ(open_folder(FakeShell::cancelled()), b.string());
    EXPECT_EQ(save_folder(FakeShell::cancelled()), a.string());  // each dialog keeps its own
    std::filesystem::remove_all(a);
    // The cancelled saves left a as the remembered folder. Once it is deleted, the choice falls
    // back to the home folder, which has no Downloads inside.
    EXPECT_EQ(save_folder(FakeShell::cancelled()), home.string());  // a vanished folder is not offered
}

TEST(PickVaultFile, ReadsTheChosenFile) {
    AppHarness h;
    write_file(h.dir / "v.vault.json", "{\"vault\":\"\xc3\xa4\"}");
    write_file(h.dir / "empty.txt", "");
    // The first byte is valid and 0xff can never occur in UTF-8, which is why the expected error
    // names index 1.
    write_file(h.dir / "bin.json", "a\xff");
    // Here the name is not valid UTF-8 but the content is. The text still loads, and the filename
    // is null because JSON could not carry it.
    write_file(h.dir / "bad\xff.json", "ok");
    struct Case {
        FakeShell::Step step;
        bool ok;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {FakeShell::chosen((h.dir / "v.vault.json").string()), true,
         R"({"loaded":true,"text":"{\"vault\":\"ä\"}","filename":"v.vault.json"})"},
        {FakeShell::chosen((h.dir / "empty.txt").string()), true, R"({"loaded":true,"text":"","filename":"empty.txt"})"},
        {FakeShell::chosen((h.dir / "bad\xff.json").string()), true, R"({"loaded":true,"text":"ok","filename":null})"},
        {FakeShell::cancelled(), true, R"({"loaded":false,"text":null,"filename":null})"},
        {FakeShell::chosen((h.dir / "bin.json").string()), false,
         "file is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
        {FakeShell::chosen((h.dir / "nope.json").string()), false, "read failed: No such file or directory (os error 2)"},
        {FakeShell::dropped(), false, "open dialog channel closed: "},
    };
    // Successful answers are compared whole, which pins the order of the fields. Errors are
    // compared by prefix, so text that follows it may vary.
    for (const auto& c : cases) {
        h.shell.script(c.step);
        auto r = h.run("pick_vault_file");
        ASSERT_EQ(r.ok, c.ok) << show(r);
        if (c.ok)
            EXPECT_EQ(r.value.dump(), c.expected);
        else
            EXPECT_EQ(r.error.rfind(c.expected, 0), 0u) << r.error;
    }
    auto req = h.shell.open_requests().back();
    EXPECT_EQ(req.title, "Open a vault");
    EXPECT_EQ(req.filter.name, "Vault");
    EXPECT_EQ(req.filter.extensions, (std::vector<std::string>{"json", "vault", "txt"}));
}

TEST(CopyToClipboard, WritesOrReportsTheFailure) {
    AppHarness h;
    auto r = h.run("copy_to_clipboard", {{"text", "line1\nline2"}});
    ASSERT_TRUE(r.ok) << show(r);
    EXPECT_TRUE(r.value.is_null());
    EXPECT_EQ(h.shell.clipboard(), std::vector<std::string>{"line1\nline2"});

    h.shell.set_clipboard_failure("no display");
    r = h.run("copy_to_clipboard", {{"text", "x"}});
    EXPECT_EQ(r.error, "clipboard write failed: no display");
    // Still one entry: the failed write added nothing to the first copy.
    EXPECT_EQ(h.shell.clipboard().size(), 1u);
}

}  // namespace
