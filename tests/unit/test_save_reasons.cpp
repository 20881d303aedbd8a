// The save's reasons: README.md's table and the program's list are the same
// rows, and every line fits the save's message field.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "output/report.h"
#include "output/save_reasons.h"

namespace {

// Builds the README path from this source file's own path by cutting `__FILE__` at its last slash
// and going two directories up. An unreadable file yields an empty string, which the caller's
// `ASSERT_FALSE` rejects.
std::string readme() {
    std::string here = __FILE__;
    std::ifstream f(here.substr(0, here.rfind('/')) + "/../../README.md");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

using row = std::pair<std::string, std::string>;

TEST(SaveReasons, TheReadmeListsExactlyTheProgramsReasons) {
    const std::string text = readme();
    ASSERT_FALSE(text.empty());
    const std::string head = "| `reason=` | the save's line on the screen |\n|---|---|\n";
    const size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos) << "README.md has no table of save reasons";
    std::vector<row> documented;
    std::istringstream lines(text.substr(at + head.size()));
    std::string line;
    const std::regex cells(R"(\| `([a-z_]+)` \| (.+) \|)");
    // Rows are read from the line after the separator until the first line that does not start
    // with "|", so a blank line ends the table.
    while (std::getline(lines, line) && line.rfind("|", 0) == 0) {
        std::smatch m;
        // Every table row must match the cell pattern exactly, so a row with a third column or a
        // word outside `[a-z_]` fails here rather than being skipped.
        ASSERT_TRUE(std::regex_match(line, m, cells)) << line;
        documented.push_back({m[1], m[2]});
    }
    std::vector<row> program;
    for (const save_reason& r : save_reasons) program.push_back({r.word, r.message});
    // Sorting both lists makes their order irrelevant, but duplicates still count: a reason listed
    // twice in one list and once in the other fails the comparison.
    std::sort(documented.begin(), documented.end());
    std::sort(program.begin(), program.end());
    EXPECT_EQ(documented, program);
}

TEST(SaveReasons, EveryLineFitsTheSaveMessageAndEveryWordIsOneWord) {
    for (const save_reason& r : save_reasons) {
        EXPECT_LE(std::string(r.message).size(), size_t(save_message_width)) << r.message;
        EXPECT_TRUE(std::regex_match(r.word, std::regex("[a-z_]+"))) << r.word;
    }
}

}  // namespace
