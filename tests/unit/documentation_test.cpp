// The documents that name the channels' configuration keys (the manual page
// of the file and README's per-channel table) against the key table the
// channels read them by: every key is documented with the kinds that read
// it, and nothing is documented that no kind reads, so that a key added to or
// removed from the table cannot leave the documents behind. The manual pages
// render without a warning.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bsk-channel-keys.h"
#include "test-support.h"

using namespace bsktest;

namespace {

const std::string MAN_PAGE = BSK_SOURCE_DIR "/tools/brellin-sink-socket.json.5";
const char *const MAN_PAGES[] = {BSK_SOURCE_DIR "/tools/bsk-run.1",
    BSK_SOURCE_DIR "/tools/brellin-sink-socket.json.5"};

// Every key of the table with the kinds that read it, as the documents name
// them: "all", or the kinds' schemes in the table's order ("ws, wss").
std::map<std::string, std::string> DocumentedKinds()
{
    std::map<std::string, std::vector<std::string>> schemes;
    for (const bskChannelKind &kind : bskChannelKinds())
        for (const bskChannelKey &key : kind.keys) schemes[key.name].emplace_back(kind.scheme);
    std::map<std::string, std::string> kinds;
    for (const auto &entry : schemes) {
        std::string text;
        for (const std::string &scheme : entry.second) text += (text.empty() ? "" : ", ") + scheme;
        kinds[entry.first] = entry.second.size() == bskChannelKinds().size() ? "all" : text;
    }
    return kinds;
}

// The lines of `text` after the first line that starts with `start`, up to
// the next line that starts with `end`.
std::vector<std::string> Section(const std::string &text, const std::string &start,
    const std::string &end)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (! inside) {
            inside = line.rfind(start, 0) == 0;
            continue;
        }
        if (line.rfind(end, 0) == 0) break;
        lines.push_back(line);
    }
    return lines;
}

// The keys the manual page's reference documents, each with its kinds: the
// entries `.BR key " (kinds)"` of its CHANNEL KEYS section.
std::map<std::string, std::string> ManPageKeys()
{
    std::map<std::string, std::string> keys;
    const std::regex entry("^\\.BR ([a-z_]+) \" \\(([a-z, ]+)\\)\"$");
    for (const std::string &line : Section(ReadFile(MAN_PAGE), ".SH CHANNEL KEYS", ".SH")) {
        std::smatch match;
        if (std::regex_match(line, match, entry)) keys[match[1]] = match[2];
    }
    return keys;
}

// The keys of README's per-channel table, each with its "channels" cell: a
// row may name several keys in its first cell ("`tls_cert`, `tls_key`").
std::map<std::string, std::string> ReadmeKeys()
{
    std::map<std::string, std::string> keys;
    const std::regex row("^\\| ([^|]+) \\| ([^|]+) \\| .*\\|$");
    const std::regex name("`([a-z_]+)`");
    for (const std::string &line :
        Section(ReadFile(BSK_SOURCE_DIR "/README.md"), "Per channel", "## ")) {
        std::smatch match;
        if (! std::regex_match(line, match, row)) continue;
        const std::string names = match[1];
        const std::string kinds = match[2];
        for (auto it = std::sregex_iterator(names.begin(), names.end(), name);
             it != std::sregex_iterator(); ++it)
            keys[(*it)[1]] = kinds;
    }
    return keys;
}

// Runs `command` through the shell; its standard output and error together,
// and its exit status in `status`.
std::string Output(const std::string &command, int &status)
{
    std::string output;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return output;
    }
    char buffer[4096];
    size_t length;
    while ((length = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, length);
    const int result = pclose(pipe);
    status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

}  // namespace

TEST(Documentation, TheManPageDocumentsEveryKeyWithItsKinds)
{
    const std::map<std::string, std::string> documented = ManPageKeys();
    for (const auto &key : DocumentedKinds()) {
        auto it = documented.find(key.first);
        if (it == documented.end())
            ADD_FAILURE() << key.first << ": no entry .BR " << key.first << " \" (" << key.second
                          << ")\" in " << MAN_PAGE;
        else
            EXPECT_EQ(it->second, key.second) << key.first;
    }
    const std::map<std::string, std::string> table = DocumentedKinds();
    for (const auto &key : documented)
        EXPECT_EQ(table.count(key.first), 1u) << key.first << " is read by no kind";
}

TEST(Documentation, TheReadmeTableHoldsEveryKeyWithItsKinds)
{
    const std::map<std::string, std::string> documented = ReadmeKeys();
    ASSERT_FALSE(documented.empty()) << "no per-channel table in README.md";
    for (const auto &key : DocumentedKinds()) {
        auto it = documented.find(key.first);
        if (it == documented.end())
            ADD_FAILURE() << key.first << ": no row for it in README's per-channel table";
        else
            EXPECT_EQ(it->second, key.second) << key.first;
    }
    const std::map<std::string, std::string> table = DocumentedKinds();
    for (const auto &key : documented)
        EXPECT_EQ(table.count(key.first), 1u) << key.first << " is read by no kind";
}

TEST(Documentation, ManPagesRenderWithoutWarnings)
{
    if (access("/usr/bin/groff", X_OK) != 0) GTEST_SKIP() << "no groff";
    for (const char *page : MAN_PAGES) {
        int status = -1;
        const std::string output =
            Output(std::string("/usr/bin/groff -ww -man -z '") + page + "'", status);
        EXPECT_EQ(status, 0) << page;
        EXPECT_EQ(output, "") << page;
    }
}
