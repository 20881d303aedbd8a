// When "autosave" saves: at the pass limit, and after the first pass that
// found errors of a run, each once.
#include <gtest/gtest.h>

#include <vector>

#include "output/autosave.h"

namespace {

struct pass_case {
    const char* what;
    int max_passes;
    std::vector<uint64_t> errors_after_pass;   // the run's total at each pass end
    std::vector<bool> saved;
};

const pass_case cases[] = {
    {"no limit, no errors: never", 0, {0, 0, 0}, {false, false, false}},
    {"the limit only", 3, {0, 0, 0}, {false, false, true}},
    {"one pass: the limit and the first failure are one save", 1, {4}, {true}},
    {"first failing pass, then the limit", 4, {0, 2, 5, 9}, {false, true, false, true}},
    {"without the log the run goes past the limit: saved once", 2, {0, 0, 0, 0}, {false, true, false, false}},
    {"no limit: the first failing pass only", 0, {1, 1, 3}, {true, false, false}},
    // A restart begins a new run with no errors: its first failure is saved.
    {"a new run after a restart", 0, {2, 0, 0, 1}, {true, false, false, true}},
};

TEST(Autosave, SavesAtTheLimitAndAfterTheFirstFailingPass) {
    for (const pass_case& c : cases) {
        bool error_pass_saved = false;
        std::vector<bool> got;
        uint32_t pass = 0;
        for (size_t i = 0; i < c.errors_after_pass.size(); i++) {
            // A restart (the errors back to 0) starts counting passes again.
            if (i > 0 && c.errors_after_pass[i] < c.errors_after_pass[i - 1]) pass = 0;
            got.push_back(autosave_due(pass++, c.max_passes, c.errors_after_pass[i], &error_pass_saved));
        }
        EXPECT_EQ(got, c.saved) << c.what;
    }
}

}  // namespace
