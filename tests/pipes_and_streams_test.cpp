// Pipes, FIFOs and the standard streams: a reader that takes everything,
// one that leaves early, one that comes late, and streams left closed.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "road.h"
#include "run_program.h"
#include "sandbox.h"

namespace {

const std::string kBig = PatternText(size_t{1} << 20); // many times a pipe's buffer

// Reads up to `limit` bytes from `fd`, or to its end.
std::string ReadUpTo(int fd, size_t limit) {
    std::string text;
    char buffer[65536];
    while (text.size() < limit) {
        const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// Opens the FIFO `path` for reading once a writer has come (within 20 s,
// so that a program that never opens it fails the test rather than hangs).
int OpenFifoForReading(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 20000) != 1) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, 0);
    return fd;
}

RunOptions In(const Sandbox& box) {
    RunOptions options;
    options.workDir = box.Root();
    return options;
}

TEST(Pipes, SourceFromStandardInputCopiesWhole) {
    Sandbox box;
    RunOptions options = In(box);
    options.stdinText = PatternText((size_t{5} << 20) + 7);
    const RunResult result = RunCopyfile({"/dev/stdin", "dst"}, options);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(box.Read("dst"), options.stdinText);
}

TEST(Pipes, FifoReaderTakesEveryByte) {
    Sandbox box;
    box.Write("src", kBig, 0600);
    ASSERT_EQ(::mkfifo(box.Path("fifo").c_str(), 0604), 0);
    std::string received;
    RunOptions options = In(box);
    options.whileRunning = [&](pid_t /*copy*/) {
        const int reader = OpenFifoForReading(box.Path("fifo"));
        ASSERT_GE(reader, 0) << "the program never opened the FIFO";
        received = ReadUpTo(reader, SIZE_MAX);
        ::close(reader);
    };
    const RunResult result = RunCopyfile({"src", "fifo"}, options);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(received == kBig) << "received " << received.size() << " bytes";
    EXPECT_EQ(box.Mode("fifo"), 0604);
}

TEST(Pipes, FifoWithoutAReaderWaitsForOne) {
    Sandbox box;
    // Small enough to vanish into a pipe's buffer, were the program its own reader.
    box.Write("src", "notes\n", 0600);
    ASSERT_EQ(::mkfifo(box.Path("fifo").c_str(), 0600), 0);
    std::string received;
    bool stillWaiting = false;
    RunOptions options = In(box);
    options.whileRunning = [&](pid_t copy) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int status = 0;
        stillWaiting = ::waitpid(copy, &status, WNOHANG) == 0;
        const int reader = OpenFifoForReading(box.Path("fifo"));
        ASSERT_GE(reader, 0);
        received = ReadUpTo(reader, SIZE_MAX);
        ::close(reader);
    };
    const RunResult result = RunCopyfile({"src", "fifo"}, options);
    EXPECT_TRUE(stillWaiting) << "the program ended before anyone read the FIFO";
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(received, "notes\n");
}

// A writer that already waits on the FIFO when the program opens it is
// served: its bytes are copied and it is not left to write into nothing.
// openat is call 257 on x86-64.
TEST(Pipes, WriterAlreadyWaitingIsCopied) {
    Sandbox box;
    ASSERT_EQ(::mkfifo(box.Path("fifo").c_str(), 0600), 0);
    for (int round = 0; round < 100; ++round) {
        const pid_t writer = ::fork();
        if (writer == 0) {
            const int fd = ::open(box.Path("fifo").c_str(), O_WRONLY);
            ::_exit(fd >= 0 && ::write(fd, "hello\n", 6) == 6 ? 0 : 1);
        }
        ASSERT_TRUE(WaitUntil([&] { return IsInCall(writer, "257"); }))
            << "the writer never waited in its open";
        RunOptions options = In(box);
        options.timeLimitSeconds = 10;
        const RunResult result = RunCopyfile({"fifo", "out"}, options);
        int status = -1;
        ::kill(writer, SIGKILL);
        ::waitpid(writer, &status, 0);
        ASSERT_FALSE(result.timedOut) << "round " << round;
        ASSERT_EQ(result.out, "") << "round " << round;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        ASSERT_EQ(box.Read("out"), "hello\n") << "round " << round;
    }
}

// A writer that comes after the program opened the FIFO is waited for.
TEST(Pipes, WriterThatComesLaterIsCopied) {
    Sandbox box;
    ASSERT_EQ(::mkfifo(box.Path("fifo").c_str(), 0600), 0);
    RunOptions options = In(box);
    options.timeLimitSeconds = 10;
    bool waited = false;
    options.whileRunning = [&](pid_t copy) {
        waited = WaitUntil([&] { return IsInCall(copy, "257"); });
        // Without waiting: a program that did not wait for its writer may
        // have read nothing and gone, leaving no reader to open against.
        const int fd = ::open(box.Path("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        static_cast<void>(::write(fd, "hello", 5));
        ::close(fd);
    };
    const RunResult result = RunCopyfile({"fifo", "out"}, options);
    EXPECT_TRUE(waited) << "the program was never seen waiting in its open";
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(box.Read("out"), "hello");
}

// A new pseudo-terminal: the master's descriptor, or -1, and the name of
// the terminal to read in `terminal`.
int OpenTerminal(std::string& terminal) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        return -1;
    }
    terminal = ::ptsname(master);
    return master;
}

// A terminal read as the source gives what is typed until end of file; the
// program waits for the typing. read is call 0 on x86-64.
TEST(Terminals, TypedLinesAreCopiedUntilEndOfFile) {
    Sandbox box;
    std::string terminal;
    const int master = OpenTerminal(terminal);
    ASSERT_GE(master, 0);
    RunOptions options = In(box);
    options.timeLimitSeconds = 10;
    bool waited = false;
    options.whileRunning = [&](pid_t copy) {
        waited = WaitUntil([&] { return IsInCall(copy, "0 0x3"); });
        // A line, then the end-of-file character at the start of the next.
        const std::string typed = "typed line\n\x04";
        static_cast<void>(::write(master, typed.data(), typed.size()));
    };
    const RunResult result = RunCopyfile({terminal, "out"}, options);
    ::close(master);
    EXPECT_TRUE(waited) << "the program was never seen waiting to read the terminal";
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(box.Read("out"), "typed line\n");
}

// The terminal field (tty_nr) of a process's /proc stat line: 0 when it
// has no controlling terminal.
std::string ControllingTerminalOf(pid_t pid) {
    const std::string line = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
    // pid (comm) state ppid pgrp session tty_nr ...: comm may hold spaces.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    for (int i = 3; i <= 7; ++i) {
        fields >> field;
    }
    return field;
}

// A program that opens a terminal as session leader with none of its own
// would make it its controlling terminal, and with it take the terminal's
// signals and hang-ups: reading one as the source must not. setsid(1)
// starts the program in a new session, with no controlling terminal.
TEST(Terminals, ReadingOneDoesNotMakeItTheControllingTerminal) {
    if (::access("/usr/bin/setsid", X_OK) != 0) {
        GTEST_SKIP() << "needs /usr/bin/setsid (package util-linux)";
    }
    Sandbox box;
    std::string terminal;
    const int master = OpenTerminal(terminal);
    ASSERT_GE(master, 0);
    RunOptions options = In(box);
    options.timeLimitSeconds = 10;
    bool waited = false;
    std::string controlling;
    options.whileRunning = [&](pid_t setsid) {
        pid_t copy = 0;
        waited = WaitUntil([&] {
            copy = ChildOf(setsid);
            return copy != 0 && IsInCall(copy, "0 0x3");
        });
        if (waited) {
            controlling = ControllingTerminalOf(copy);
        }
        const std::string typed = "line\n\x04";
        static_cast<void>(::write(master, typed.data(), typed.size()));
    };
    const RunResult result = RunCopyfile({terminal, "out"}, options, {"/usr/bin/setsid", "-w"});
    ::close(master);
    ASSERT_TRUE(waited) << "the program was never seen waiting to read the terminal";
    EXPECT_EQ(controlling, "0") << "the terminal became the program's controlling terminal";
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(box.Read("out"), "line\n");
}

// A reader that leaves early is a failed write on every road the bytes can
// take into a pipe, never a silent death by SIGPIPE nor a hang.
class ReaderLeaves : public testing::TestWithParam<const char*> {};

TEST_P(ReaderLeaves, AfterAHundredBytesTheWriteFails) {
    const std::string rules = GetParam();
    if (!rules.empty() && !HaveStrace()) {
        GTEST_SKIP() << "needs /usr/bin/strace to put the copy on the read/write road";
    }
    Sandbox box;
    box.Write("src", kBig, 0600);
    ASSERT_EQ(::mkfifo(box.Path("fifo").c_str(), 0600), 0);
    std::string received;
    RunOptions options = In(box);
    options.whileRunning = [&](pid_t /*copy*/) {
        const int reader = OpenFifoForReading(box.Path("fifo"));
        ASSERT_GE(reader, 0);
        received = ReadUpTo(reader, 100);
        ::close(reader);
    };
    const RunResult result = RunCopyfile(
        {"src", "fifo"}, options, rules.empty() ? std::vector<std::string>{} : Inject(rules));
    EXPECT_EQ(result.out, "failed to copy src to fifo: write fifo: broken pipe\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(received, kBig.substr(0, 100));
}

INSTANTIATE_TEST_SUITE_P(Roads, ReaderLeaves, testing::Values("", kReadWriteRoad),
                         [](const testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param).empty() ? "Sendfile" : "ReadAndWrite";
                         });

TEST(Pipes, StandardOutputPipeWhoseReaderLeaves) {
    Sandbox box;
    box.Write("src", kBig, 0600);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    std::string received;
    RunOptions options = In(box);
    // The program's descriptor 5 is the pipe, as its standard output would be
    // in "copyfile big /dev/stdout | head -c 10"; descriptor 1 stays free to
    // carry the message.
    options.beforeExec = [&] {
        // dup2 onto itself would keep the close-on-exec flag.
        if (pipeFds[1] == 5) {
            ::fcntl(5, F_SETFD, 0);
        } else {
            ::dup2(pipeFds[1], 5);
        }
    };
    options.whileRunning = [&](pid_t /*copy*/) {
        ::close(pipeFds[1]);
        received = ReadUpTo(pipeFds[0], 10);
        ::close(pipeFds[0]);
    };
    const RunResult result = RunCopyfile({"src", "/proc/self/fd/5"}, options);
    EXPECT_EQ(result.out,
              "failed to copy src to /proc/self/fd/5: write /proc/self/fd/5: broken pipe\n");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(received, kBig.substr(0, 10));
}

// A FIFO named as both ends, directly or through a symbolic link, is
// refused at once: opening it to read would wait for a writer that is never
// coming, or throw that writer's bytes away.
class FifoAsBothEnds : public testing::TestWithParam<const char*> {};

TEST_P(FifoAsBothEnds, IsRefusedWithoutWaitingForAWriter) {
    Sandbox box;
    ASSERT_EQ(::mkfifo(box.Path("fifo").c_str(), 0600), 0);
    box.Symlink("fifo", "link");
    RunOptions options = In(box);
    options.timeLimitSeconds = 5;
    const RunResult result = RunCopyfile({"fifo", GetParam()}, options);
    EXPECT_FALSE(result.timedOut) << "the program waited for a writer";
    EXPECT_EQ(result.out, "failed to copy fifo to " + std::string(GetParam()) +
                              ": source and destination are the same file\n");
    EXPECT_EQ(result.exitStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(Names, FifoAsBothEnds, testing::Values("fifo", "link"),
                         [](const testing::TestParamInfo<const char*>& param) {
                             return std::string(param.param) == "fifo" ? "SameName"
                                                                       : "ThroughASymlink";
                         });

// Standard output may be a pipe that its owner set non-blocking, and full
// when the program speaks: the line must still arrive whole once the reader
// makes room, or a failure would read as a success.
class FullNonBlockingOutput : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(FullNonBlockingOutput, GetsTheWholeMessageOnceDrained) {
    Sandbox box;
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK), 0);
    size_t filled = 0;
    const std::string chunk(4096, '.');
    for (ssize_t put = 0; (put = ::write(pipeFds[1], chunk.data(), chunk.size())) > 0;) {
        filled += static_cast<size_t>(put);
    }
    ASSERT_EQ(errno, EAGAIN);
    std::string received;
    RunOptions options = In(box);
    options.beforeExec = [&] { ::dup2(pipeFds[1], STDOUT_FILENO); };
    options.whileRunning = [&](pid_t /*copy*/) {
        ::close(pipeFds[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::fcntl(pipeFds[0], F_SETFL, 0);
        received = ReadUpTo(pipeFds[0], std::string::npos);
        ::close(pipeFds[0]);
    };
    const RunResult result = RunCopyfile(GetParam(), options);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.signal, 0);
    // Half a second of waiting is not half a second of work.
    EXPECT_LT(result.cpuSeconds, 0.25) << "the program spun while the output was full";
    const std::string expected = GetParam().empty()
                                     ? "Please provide two command line arguments."
                                     : "failed to open source file missing: open missing: no "
                                       "such file or directory\n";
    EXPECT_EQ(received.substr(std::min(filled, received.size())), expected);
}

INSTANTIATE_TEST_SUITE_P(Messages, FullNonBlockingOutput,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"missing", "dst"}),
                         [](const testing::TestParamInfo<std::vector<std::string>>& param) {
                             return param.param.empty() ? "UsageText" : "FailureLine";
                         });

// Standard output is a socket that its owner made non-blocking, full, and
// whose peer stops reading while the program waits to write: it is never
// reported writable nor hung up, but writing fails at once. The program
// must find that out, not wait for ever. strace holds the program right
// after the write that found the socket full, and the peer stops reading
// then.
TEST(StandardOutput, SocketWhosePeerStopsReadingEndsTheWait) {
    REQUIRE_STRACE();
    Sandbox box;
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    ASSERT_EQ(::fcntl(sockets[0], F_SETFL, O_NONBLOCK), 0);
    // Full to the last byte, so that even a short line finds no room.
    const std::string chunk(4096, '.');
    while (::write(sockets[0], chunk.data(), chunk.size()) > 0) {
    }
    while (::write(sockets[0], ".", 1) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    RunOptions options = In(box);
    options.timeLimitSeconds = 10;
    options.beforeExec = [&] { ::dup2(sockets[0], STDOUT_FILENO); };
    const std::string log = box.Path("trace").string();
    std::chrono::steady_clock::time_point shutAt;
    bool shut = false;
    options.whileRunning = [&](pid_t strace) {
        ::close(sockets[0]);
        // The program's first write, to its standard output, is the one
        // held after it found the socket full: the trace shows it returned
        // EAGAIN, and /proc that the program is still in it (write is call
        // 1 on x86-64).
        shut = WaitUntil([&] {
            const pid_t copy = ChildOf(strace);
            return copy != 0 && ReadWhole(log).find("= -1 EAGAIN") != std::string::npos &&
                   IsInCall(copy, "1 0x1");
        });
        shutAt = std::chrono::steady_clock::now();
        ::shutdown(sockets[1], SHUT_RD);
    };
    const RunResult result = RunCopyfile({"missing", "dst"}, options,
                                         TraceFileCalls(log, "write:delay_exit=300000:when=1"));
    const auto afterShut = std::chrono::steady_clock::now() - shutAt;
    ::close(sockets[1]);
    EXPECT_TRUE(shut) << "the program was never seen held after its write";
    EXPECT_NE(ReadWhole(log).find("= -1 EAGAIN"), std::string::npos)
        << "the held write found room; the wait was never reached:\n"
        << ReadWhole(log);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.signal, 0);
    EXPECT_LT(std::chrono::duration<double>(afterShut).count(), 3.0)
        << "the program went on waiting after the reader left";
}

// "copyfile ... | true": whatever the program says goes nowhere, and its
// exit status stays 0.
class OutputNobodyReads : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(OutputNobodyReads, CostsTheMessageNotTheExitStatus) {
    Sandbox box;
    RunOptions options = In(box);
    options.beforeExec = [] {
        int pipeFds[2];
        if (::pipe(pipeFds) == 0) {
            ::close(pipeFds[0]);
            ::dup2(pipeFds[1], STDOUT_FILENO);
        }
    };
    const RunResult result = RunCopyfile(GetParam(), options);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(Messages, OutputNobodyReads,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"missing", "dst"}),
                         [](const testing::TestParamInfo<std::vector<std::string>>& param) {
                             return param.param.empty() ? "UsageText" : "FailureLine";
                         });

// A standard stream closed at start is no file: naming it opens nothing,
// creates nothing and says so in one line.
struct ClosedStreamCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
};

void PrintTo(const ClosedStreamCase& c, std::ostream* os) {
    *os << c.name;
}

class ClosedStream : public testing::TestWithParam<ClosedStreamCase> {};

TEST_P(ClosedStream, CannotBeOpenedByName) {
    Sandbox box;
    box.Write("src", "content", 0644);
    RunOptions options = In(box);
    options.closedStreams = {STDIN_FILENO};
    const RunResult result = RunCopyfile(GetParam().args, options);
    EXPECT_EQ(result.out, GetParam().out);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_FALSE(box.Exists("out"));
    EXPECT_EQ(box.Read("src"), "content");
}

INSTANTIATE_TEST_SUITE_P(
    StandardInput, ClosedStream,
    testing::Values(
        ClosedStreamCase{"DevStdinAsSource",
                         {"/dev/stdin", "out"},
                         "failed to open source file /dev/stdin: open /dev/stdin: no such device "
                         "or address\n"},
        ClosedStreamCase{"ProcSelfFdAsSource",
                         {"/proc/self/fd/0", "out"},
                         "failed to open source file /proc/self/fd/0: open /proc/self/fd/0: no "
                         "such device or address\n"},
        ClosedStreamCase{"ProcSelfFdAsDestination",
                         {"src", "/proc/self/fd/0"},
                         "failed to create destination file: /proc/self/fd/0: open "
                         "/proc/self/fd/0: no such device or address\n"}),
    [](const testing::TestParamInfo<ClosedStreamCase>& param) { return param.param.name; });

TEST(StandardStreams, AllClosedNoCopiedFileTakesTheirNumbers) {
    REQUIRE_STRACE();
    Sandbox box;
    box.Write("src", "the copy", 0640);
    RunOptions options = In(box);
    options.closedStreams = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const std::string log = box.Path("trace").string();
    static_cast<void>(RunCopyfile({"src", "copy"}, options, TraceFileCalls(log, "")));
    EXPECT_EQ(box.Read("copy"), "the copy");
    EXPECT_EQ(box.Mode("copy"), 0640);
    const std::vector<Call> calls = CallsOnTheFiles(ReadWhole(log), "src", "copy");
    const auto endsWith = [](const std::string& text, const std::string& tail) {
        return text.size() >= tail.size() &&
               text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    EXPECT_TRUE(endsWith(FindCall(calls, "openat", "src").text, " = 3")) << ReadWhole(log);
    EXPECT_TRUE(endsWith(FindCall(calls, "openat", "dst").text, " = 4")) << ReadWhole(log);

    static_cast<void>(RunCopyfile({"/proc/self/fd/1", "held"}, options));
    EXPECT_FALSE(box.Exists("held"));
}

} // namespace
