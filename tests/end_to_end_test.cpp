#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "run_program.h"
#include "sandbox.h"

namespace {

constexpr const char* kUsage = "Please provide two command line arguments.";

// One run of the command in a fresh sandbox: what is there before, the
// arguments, the exact output, and what must hold afterwards.
struct Case {
    const char* name;
    std::function<void(Sandbox&)> setup;
    std::vector<std::string> args;
    std::string out;
    std::function<void(const Sandbox&)> check;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

void RunCase(const Case& c) {
    Sandbox box;
    c.setup(box);
    RunOptions options;
    options.workDir = box.Root();
    options.umask = 077; // the copy's final mode must not depend on it
    const RunResult result = RunCopyfile(c.args, options);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
    c.check(box);
}

void Nothing(Sandbox& /*box*/) {}

void SourceAndOldDestination(Sandbox& box) {
    box.Write("src", "new content", 0640);
    box.Write("dst", "older and longer content", 0600);
}

void DestinationUnchanged(const Sandbox& box) {
    EXPECT_EQ(box.Read("dst"), "older and longer content");
    EXPECT_EQ(box.Mode("dst"), 0600);
}

class CopyCommand : public testing::TestWithParam<Case> {};

TEST_P(CopyCommand, PrintsExactlyAndLeavesTheFilesAsExpected) {
    RunCase(GetParam());
}

const Case kCases[] = {
    // The command line.
    {"NoArguments",
     Nothing,
     {},
     kUsage,
     [](const Sandbox& box) { EXPECT_TRUE(std::filesystem::is_empty(box.Root())); }},
    {"OneArgument", SourceAndOldDestination, {"src"}, kUsage, DestinationUnchanged},
    {"HelpIsAPath",
     Nothing,
     {"--help"},
     kUsage,
     [](const Sandbox& box) { EXPECT_TRUE(std::filesystem::is_empty(box.Root())); }},
    {"ThreeArguments",
     SourceAndOldDestination,
     {"src", "dst", "more"},
     kUsage,
     DestinationUnchanged},
    {"LeadingDashIsAPath",
     [](Sandbox& box) { box.Write("-src", "dash", 0644); },
     {"-src", "--dst"},
     "",
     [](const Sandbox& box) { EXPECT_EQ(box.Read("--dst"), "dash"); }},

    // Copies.
    {"NewDestination",
     [](Sandbox& box) { box.Write("src", "hello\n", 0640); },
     {"src", "dst"},
     "",
     [](const Sandbox& box) {
         EXPECT_EQ(box.Read("dst"), "hello\n");
         EXPECT_EQ(box.Mode("dst"), 0640);
     }},
    {"OverwritesInPlaceAndTakesTheMode",
     SourceAndOldDestination,
     {"src", "dst"},
     "",
     [](const Sandbox& box) {
         EXPECT_EQ(box.Read("dst"), "new content");
         EXPECT_EQ(box.Mode("dst"), 0640);
     }},
    {"EmptySource",
     [](Sandbox& box) {
         box.Write("src", "", 0750);
         box.Write("dst", "was here", 0644);
     },
     {"src", "dst"},
     "",
     [](const Sandbox& box) {
         EXPECT_EQ(box.Read("dst"), "");
         EXPECT_EQ(box.Mode("dst"), 0750);
     }},
    {"LargeSourceWithBinaryBytes",
     [](Sandbox& box) { box.Write("src", PatternText((size_t{3} << 20) + 12345), 0600); },
     {"src", "dst"},
     "",
     [](const Sandbox& box) {
         EXPECT_EQ(box.Read("dst"), PatternText((size_t{3} << 20) + 12345));
     }},
    {"TrailingSlashOnAFile",
     [](Sandbox& box) { box.Write("notes.txt", "notes", 0644); },
     {"notes.txt/", "copy/"},
     "",
     [](const Sandbox& box) { EXPECT_EQ(box.Read("copy"), "notes"); }},
    {"RedundantPathParts",
     [](Sandbox& box) {
         box.MakeDir("conf");
         box.Write("conf/a.txt", "a", 0604);
     },
     {"./conf//a.txt", "conf/../b.txt"},
     "",
     [](const Sandbox& box) {
         EXPECT_EQ(box.Read("b.txt"), "a");
         EXPECT_EQ(box.Mode("b.txt"), 0604);
     }},
    {"SourceThroughASymlink",
     [](Sandbox& box) {
         box.Write("target", "through the link", 0754);
         box.Symlink("target", "link");
     },
     {"link", "dst"},
     "",
     [](const Sandbox& box) {
         EXPECT_EQ(box.Read("dst"), "through the link");
         EXPECT_EQ(box.Mode("dst"), 0754);
     }},
    {"DestinationThroughASymlink",
     [](Sandbox& box) {
         box.Write("src", "new", 0700);
         box.Write("target", "old content", 0644);
         box.Symlink("target", "link");
     },
     {"src", "link"},
     "",
     [](const Sandbox& box) {
         EXPECT_TRUE(std::filesystem::is_symlink(box.Path("link")));
         EXPECT_EQ(box.Read("target"), "new");
         EXPECT_EQ(box.Mode("target"), 0700);
     }},
    {"SpecialBitsArrive",
     [](Sandbox& box) { box.Write("src", "x", 07755); },
     {"src", "dst"},
     "",
     [](const Sandbox& box) { EXPECT_EQ(box.Mode("dst"), 07755); }},
    {"SpecialBitsGo",
     [](Sandbox& box) {
         box.Write("src", "x", 0644);
         box.Write("dst", "y", 07777);
     },
     {"src", "dst"},
     "",
     [](const Sandbox& box) { EXPECT_EQ(box.Mode("dst"), 0644); }},
    {"ProcFileOfSizeZero",
     Nothing,
     {"/proc/self/status", "dst"},
     "",
     [](const Sandbox& box) {
         EXPECT_NE(box.Read("dst").find("Name:\tcopyfile"), std::string::npos);
     }},

    // Refusals and failures.
    {"MissingSource",
     Nothing,
     {"./missing//x", "dst"},
     "failed to open source file missing/x: open missing/x: no such file or directory\n",
     [](const Sandbox& box) { EXPECT_FALSE(box.Exists("dst")); }},
    {"SourceIsADirectory",
     [](Sandbox& box) {
         SourceAndOldDestination(box);
         box.MakeDir("dir");
     },
     {"dir/", "dst"},
     "failed to copy dir to dst: read dir: is a directory\n",
     DestinationUnchanged},
    {"EmptySourceIsTheCurrentDirectory",
     Nothing,
     {"", "dst"},
     "failed to copy . to dst: read .: is a directory\n",
     [](const Sandbox& box) { EXPECT_FALSE(box.Exists("dst")); }},
    {"DestinationIsADirectory",
     [](Sandbox& box) {
         box.Write("src", "x", 0644);
         box.MakeDir("dir");
     },
     {"src", "dir"},
     "failed to create destination file: dir: open dir: is a directory\n",
     [](const Sandbox& box) { EXPECT_TRUE(std::filesystem::is_empty(box.Path("dir"))); }},
    {"EmptyDestinationIsTheCurrentDirectory",
     [](Sandbox& box) { box.Write("src", "x", 0644); },
     {"src", ""},
     "failed to create destination file: .: open .: is a directory\n",
     [](const Sandbox& /*box*/) {}},
    {"DestinationParentMissing",
     [](Sandbox& box) { box.Write("src", "x", 0644); },
     {"src", "nowhere/dst"},
     "failed to create destination file: nowhere/dst: open nowhere/dst: no such file or "
     "directory\n",
     [](const Sandbox& box) { EXPECT_FALSE(box.Exists("nowhere")); }},
    {"DestinationParentIsAFile",
     [](Sandbox& box) { box.Write("src", "x", 0644); },
     {"src", "src/dst"},
     "failed to create destination file: src/dst: open src/dst: not a directory\n",
     [](const Sandbox& box) { EXPECT_EQ(box.Read("src"), "x"); }},
    {"SymlinkLoop",
     [](Sandbox& box) {
         box.Symlink("loop", "loop");
         box.Write("dst", "kept", 0644);
     },
     {"loop", "dst"},
     "failed to open source file loop: open loop: too many levels of symbolic links\n",
     [](const Sandbox& box) { EXPECT_EQ(box.Read("dst"), "kept"); }},
    {"NameTooLong",
     [](Sandbox& box) { box.Write("src", "x", 0644); },
     {"src", std::string(300, 'n')},
     "failed to create destination file: " + std::string(300, 'n') + ": open " +
         std::string(300, 'n') + ": file name too long\n",
     [](const Sandbox& box) { EXPECT_EQ(box.Read("src"), "x"); }},
    {"UnreadableContent",
     [](Sandbox& box) { box.Write("dst", "old", 0644); },
     {"/proc/self/mem", "dst"},
     "failed to copy /proc/self/mem to dst: read /proc/self/mem: input/output error\n",
     [](const Sandbox& box) { EXPECT_EQ(box.Read("dst"), ""); }},
};

INSTANTIATE_TEST_SUITE_P(Table, CopyCommand, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) {
                             return param.param.name;
                         });

// Every way of naming the source twice must leave it exactly as it was.
struct SameFileCase {
    const char* name;
    std::function<void(Sandbox&)> setup;
    std::string src;
    std::string dst;
    std::string line;
};

void PrintTo(const SameFileCase& c, std::ostream* os) {
    *os << c.name;
}

class SameFile : public testing::TestWithParam<SameFileCase> {};

TEST_P(SameFile, IsRefusedAndNothingChanges) {
    Sandbox box;
    box.Write("a", "precious", 0640);
    GetParam().setup(box);
    RunOptions options;
    options.workDir = box.Root();
    const RunResult result = RunCopyfile({GetParam().src, GetParam().dst}, options);
    EXPECT_EQ(result.out, GetParam().line + ": source and destination are the same file\n");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(box.Read("a"), "precious");
    EXPECT_EQ(box.Mode("a"), 0640);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SameFile,
    testing::Values(SameFileCase{"SamePath", Nothing, "a", "a", "failed to copy a to a"},
                    SameFileCase{"DotSlash", Nothing, "./a", "sub/../a", "failed to copy a to a"},
                    SameFileCase{"HardLink",
                                 [](Sandbox& box) {
                                     ASSERT_EQ(::link(box.Path("a").c_str(), box.Path("b").c_str()),
                                               0);
                                 },
                                 "a", "b", "failed to copy a to b"},
                    SameFileCase{"SymlinkAsDestination",
                                 [](Sandbox& box) { box.Symlink("a", "l"); }, "a", "l",
                                 "failed to copy a to l"},
                    SameFileCase{"SymlinkAsSource", [](Sandbox& box) { box.Symlink("a", "l"); },
                                 "l", "a", "failed to copy l to a"}),
    [](const testing::TestParamInfo<SameFileCase>& param) { return param.param.name; });

TEST(Pipes, SourceFromStandardInputCopiesWhole) {
    Sandbox box;
    RunOptions options;
    options.workDir = box.Root();
    options.stdinText = PatternText((size_t{5} << 20) + 7);
    const RunResult result = RunCopyfile({"/dev/stdin", "dst"}, options);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(box.Read("dst"), options.stdinText);
}

TEST(Pipes, FifoDestinationReceivesTheBytes) {
    Sandbox box;
    box.Write("src", "into the fifo", 0600);
    ASSERT_EQ(::mkfifo(box.Path("fifo").c_str(), 0604), 0);
    // Held open for reading before the copy, so what it writes waits in the pipe.
    const int reader = ::open(box.Path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    RunOptions options;
    options.workDir = box.Root();
    const RunResult result = RunCopyfile({"src", "fifo"}, options);
    EXPECT_EQ(result.out, "");
    char buffer[64] = {};
    const ssize_t got = ::read(reader, buffer, sizeof buffer);
    ::close(reader);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), "into the fifo");
    EXPECT_EQ(box.Mode("fifo"), 0604);
}

TEST(Devices, NullDeviceTakesTheBytesAndKeepsItsMode) {
    if (!IsRoot()) {
        GTEST_SKIP() << "needs root to make a device node";
    }
    Sandbox box;
    box.Write("src", "to nowhere", 0700);
    ASSERT_EQ(::mknod(box.Path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(::chmod(box.Path("null").c_str(), 0666), 0);
    RunOptions options;
    options.workDir = box.Root();
    const RunResult result = RunCopyfile({"src", "null"}, options);
    EXPECT_EQ(result.out, "");
    struct stat status {};
    ASSERT_EQ(::stat(box.Path("null").c_str(), &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0666U);
}

TEST(StandardStreams, ClosedAtStartAreHeldOpenSoNoCopiedFileTakesTheirNumbers) {
    Sandbox box;
    box.Write("src", "plain", 0644);
    RunOptions options;
    options.workDir = box.Root();
    options.closeStandardFds = true;
    // Descriptor 1 exists (on /dev/null) only if the program opened it
    // before the copy could give that number to one of its own files.
    static_cast<void>(RunCopyfile({"/proc/self/fd/1", "held"}, options));
    EXPECT_TRUE(box.Exists("held"));
    EXPECT_EQ(box.Read("held"), "");

    static_cast<void>(RunCopyfile({"src", "copy"}, options));
    EXPECT_EQ(box.Read("copy"), "plain");
}

TEST(Startup, IsStaticallyLinked) {
    if (!COPYFILE_STATIC) {
        GTEST_SKIP() << "this build links dynamically (the sanitizers need it)";
    }
    const RunResult result = RunProgram({"file", "-L", CopyfilePath()});
    if (result.exitStatus != 0) {
        GTEST_SKIP() << "the file command is not available";
    }
    EXPECT_NE(result.out.find("statically linked"), std::string::npos) << result.out;
}

} // namespace
