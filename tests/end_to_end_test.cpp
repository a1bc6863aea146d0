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
    // A directory is no FIFO: named as both ends, it is refused as any
    // directory source is, for what it is.
    {"DirectoryNamedAsBothEnds",
     [](Sandbox& box) { box.MakeDir("dir"); },
     {"dir", "./dir/"},
     "failed to copy dir to dir: read dir: is a directory\n",
     [](const Sandbox& box) { EXPECT_TRUE(std::filesystem::is_empty(box.Path("dir"))); }},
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

// A path is shown with its control bytes as \xHH, so that a failure stays
// one line and a file name cannot drive the terminal; every other byte is
// shown as given.
struct ShownPathCase {
    const char* name;
    std::string src;
    std::string dst;
    std::string out;
};

void PrintTo(const ShownPathCase& c, std::ostream* os) {
    *os << c.name;
}

class ShownPath : public testing::TestWithParam<ShownPathCase> {};

TEST_P(ShownPath, IsExactlyOneLine) {
    Sandbox box;
    box.Write("a\n", "x", 0644);
    RunOptions options;
    options.workDir = box.Root();
    const RunResult result = RunCopyfile({GetParam().src, GetParam().dst}, options);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(box.Read("a\n"), "x");
}

// UTF-8 letters (U+00EF, U+00A0, U+20AC, U+1F600), bytes that are no UTF-8
// but no control either (0xa0, 0xff), a backslash and format verbs.
const std::string kOdd =
    "na\xc3\xafve\xc2\xa0\xe2\x82\xac\xf0\x9f\x98\x80 \xa0\xff back\\slash %w %s 100%";

INSTANTIATE_TEST_SUITE_P(
    Table, ShownPath,
    testing::Values(
        ShownPathCase{"Newline", "no\nsuch", "b",
                      "failed to open source file no\\x0asuch: open no\\x0asuch: no such file or "
                      "directory\n"},
        ShownPathCase{"EscapeAndCarriageReturn", "x\x1b[2K\rOK copied", "b",
                      "failed to open source file x\\x1b[2K\\x0dOK copied: open "
                      "x\\x1b[2K\\x0dOK copied: no such file or directory\n"},
        ShownPathCase{"DeleteAndTab", "del\x7f\ttab", "b",
                      "failed to open source file del\\x7f\\x09tab: open del\\x7f\\x09tab: no such "
                      "file or directory\n"},
        ShownPathCase{
            "InTheDestination", "a\n", "dir\x01/f",
            "failed to create destination file: dir\\x01/f: open dir\\x01/f: no such file "
            "or directory\n"},
        ShownPathCase{
            "BothPathsOfOneMessage", "a\n", "./a\n",
            "failed to copy a\\x0a to a\\x0a: source and destination are the same file\n"},
        // On an 8-bit terminal 0x9b is CSI: "\x9b6n" asks it to type its
        // cursor position into its own input.
        ShownPathCase{"LoneC1Bytes",
                      "x\x9b"
                      "6n\x80\x9f",
                      "b",
                      "failed to open source file x\\x9b6n\\x80\\x9f: open x\\x9b6n\\x80\\x9f: no "
                      "such file or directory\n"},
        ShownPathCase{"C1ControlsInUtf8",
                      "x\xc2\x9b"
                      "6n\xc2\x85",
                      "b",
                      "failed to open source file x\\xc2\\x9b6n\\xc2\\x85: open "
                      "x\\xc2\\x9b6n\\xc2\\x85: no such file or directory\n"},
        ShownPathCase{"BrokenAndOverlongUtf8", "\xe2\x82 \xc0\x9b \xed\xa0\x80", "b",
                      "failed to open source file \xe2\\x82 \xc0\\x9b \xed\xa0\\x80: open "
                      "\xe2\\x82 \xc0\\x9b \xed\xa0\\x80: no such file or directory\n"},
        // The first and last codes of the escaped ranges: U+001F, U+0080
        // and U+009F.
        ShownPathCase{"EndsOfTheEscapedRanges",
                      "a\x1f"
                      "b\xc2\x80"
                      "c\xc2\x9f"
                      "d",
                      "b",
                      "failed to open source file a\\x1fb\\xc2\\x80c\\xc2\\x9fd: open "
                      "a\\x1fb\\xc2\\x80c\\xc2\\x9fd: no such file or directory\n"},
        // U+2028 and U+2029 split a line for many readers; U+202E and
        // U+2066 reorder what follows them on the screen.
        ShownPathCase{"LineAndParagraphSeparators", "one\xe2\x80\xa8two\xe2\x80\xa9three", "b",
                      "failed to open source file one\\xe2\\x80\\xa8two\\xe2\\x80\\xa9three: open "
                      "one\\xe2\\x80\\xa8two\\xe2\\x80\\xa9three: no such file or directory\n"},
        ShownPathCase{
            "BidirectionalControls",
            "a\xe2\x80\xaa\xe2\x80\xae"
            "b\xe2\x81\xa6\xe2\x81\xa9"
            "c",
            "b",
            "failed to open source file "
            "a\\xe2\\x80\\xaa\\xe2\\x80\\xaeb\\xe2\\x81\\xa6\\xe2\\x81\\xa9c: open "
            "a\\xe2\\x80\\xaa\\xe2\\x80\\xaeb\\xe2\\x81\\xa6\\xe2\\x81\\xa9c: no such file "
            "or directory\n"},
        // The neighbours of those ranges are ordinary punctuation: U+2027,
        // U+202F, U+2065 (unassigned) and U+206A.
        ShownPathCase{
            "NeighboursOfLayoutControlsStay", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
            "b",
            "failed to open source file \xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa: "
            "open \xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa: no such file or "
            "directory\n"},
        ShownPathCase{"PrintableOdditiesStayAsGiven", kOdd, "b",
                      "failed to open source file " + kOdd + ": open " + kOdd +
                          ": no such file or directory\n"}),
    [](const testing::TestParamInfo<ShownPathCase>& param) { return param.param.name; });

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

// The longest argument Linux passes, 128 KiB less its NUL, as a path: it is
// cleaned and shown whole.
TEST(LongestArgument, IsShownWholeInTheMessage) {
    Sandbox box;
    std::string path;
    while (path.size() + 6 < (size_t{128} << 10)) {
        path += "a/";
    }
    path += "x";
    RunOptions options;
    options.workDir = box.Root();
    const RunResult result = RunCopyfile({"./" + path, "dst"}, options);
    EXPECT_TRUE(result.out ==
                "failed to open source file " + path + ": open " + path + ": file name too long\n")
        << result.out.substr(0, 200);
    EXPECT_FALSE(box.Exists("dst"));
}

// Where memory cannot be had, a source path too long to be held in place
// cannot be cleaned whole, and what was cleaned of it could name another
// file: nothing is opened by it and no destination is made.
TEST(MemoryDenied, LongSourcePathIsNeitherCutNorUsed) {
    REQUIRE_STRACE();
    if (!COPYFILE_STATIC || COPYFILE_EMULATED) {
        GTEST_SKIP() << "denies the program all memory from its first call: a dynamically linked "
                        "executable, or an emulator, needs memory before the program starts";
    }
    Sandbox box;
    box.Write("src", "content", 0644);
    std::string path;
    while (path.size() < 300) {
        path += "./";
    }
    path += "src";
    RunOptions options;
    options.workDir = box.Root();
    options.timeLimitSeconds = 10;
    const RunResult result =
        RunCopyfile({path, "dst"}, options,
                    {"/usr/bin/strace", "-o", "/dev/null", "-e", "trace=brk,mmap", "-e",
                     "inject=brk:error=ENOMEM", "-e", "inject=mmap:error=ENOMEM"});
    EXPECT_EQ(result.out, "failed to compose a message: cannot allocate memory\n");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_FALSE(box.Exists("dst"));
}

} // namespace
