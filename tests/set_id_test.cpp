// Set-user-ID and set-group-ID name whom a program runs as: a copy keeps
// each only where it has the source's owner or group.
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "run_program.h"
#include "sandbox.h"

namespace {

constexpr uid_t kRoot = 0;
constexpr uid_t kNobody = 65534;

struct Owner {
    uid_t uid;
    gid_t gid;
};

struct SetIdCase {
    const char* name;
    Owner sourceOwner;
    mode_t sourceMode;
    std::optional<Owner> oldDestination; // absent: the copy is a new file
    bool asNobody;                       // run as uid and gid 65534, else as root
    mode_t expected;
};

void PrintTo(const SetIdCase& c, std::ostream* os) {
    *os << c.name;
}

class SetId : public testing::TestWithParam<SetIdCase> {};

TEST_P(SetId, BitsFollowTheOwner) {
    REQUIRE_ROOT();
    const SetIdCase& c = GetParam();
    Sandbox box;
    box.Write("src", "a program", 0644);
    ASSERT_EQ(::chown(box.Path("src").c_str(), c.sourceOwner.uid, c.sourceOwner.gid), 0);
    ASSERT_EQ(::chmod(box.Path("src").c_str(), c.sourceMode), 0);
    if (c.oldDestination) {
        box.Write("dst", "an older program", 0755);
        ASSERT_EQ(::chown(box.Path("dst").c_str(), c.oldDestination->uid, c.oldDestination->gid),
                  0);
    }
    RunOptions options;
    options.workDir = box.Root();
    options.umask = 0;
    if (c.asNobody) {
        options.executable = box.InstallCopyfile();
    }
    const RunResult result =
        RunCopyfile({"src", "dst"}, options, c.asNobody ? AsNobody() : std::vector<std::string>{});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(box.Read("dst"), "a program");
    EXPECT_EQ(box.Mode("dst"), c.expected) << std::oct << box.Mode("dst");
    EXPECT_EQ(box.Mode("src"), c.sourceMode);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SetId,
    testing::Values(
        SetIdCase{"OtherUsersProgramToANewPath", {kNobody, kNobody}, 07755, {}, false, 01755},
        SetIdCase{"OtherUsersProgramOverRootsFile",
                  {kNobody, kNobody},
                  07755,
                  Owner{kRoot, kRoot},
                  false,
                  01755},
        SetIdCase{"RootsOwnProgram", {kRoot, kRoot}, 06755, {}, false, 06755},
        SetIdCase{"UsersOwnProgramCopiedByThatUser", {kNobody, kNobody}, 07755, {}, true, 07755},
        SetIdCase{"OtherGroupLosesOnlySetGroupId", {kRoot, kNobody}, 06755, {}, false, 04755}),
    [](const testing::TestParamInfo<SetIdCase>& param) { return param.param.name; });

} // namespace
