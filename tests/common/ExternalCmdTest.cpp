// Starting outside programs: argument splitting and quoting, refusals before
// any fork, and real processes for output, exit codes, standard error,
// descriptors, user switching, pipe chains and detached starts.

#include "KivExecuteCmd.h"
#include "KivExternalCmd.h"
#include "KivOSCmd.h"

#include "LinuxProcessTable.h"
#include "TestDeadline.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using tessel_test::LogCapture;
using tessel_test::TempDir;
using tessel_test::waitUntil;

namespace {

// The execute bits are set after the content is written, so the returned path can go straight to a
// start function. A test that wants a file without them calls the folder's write instead.
std::string writeExecutable(const TempDir& dir, const std::string& name, const std::string& content)
{
    const std::string path = dir.write(name, content);
    ::chmod(path.c_str(), 0755);
    return path;
}

// The words are copied into strings before anything is freed, because the entries of argv point
// into memory released here. Three blocks go back to free: the program name, the array itself and
// the copy that setArgs hands out. The other words are not freed one by one.
std::vector<std::string> splitArgs(const char* program, const char* args)
{
    char* copy = nullptr;
    char** argv = kiv::setArgs(program, args, copy);
    std::vector<std::string> words;
    // There is no count to go by, so the loop relies on the null entry that ends the array.
    for (char** entry = argv; *entry != nullptr; ++entry)
        words.push_back(*entry);
    std::free(argv[0]);
    std::free(argv);
    std::free(copy);
    return words;
}

// Reads a stream to its end, giving up after the deadline so that a chain
// that never closes fails the test instead of hanging it.
bool readAll(FILE* stream, std::string& text, std::chrono::milliseconds deadline)
{
    // Reading goes straight to the descriptor and bypasses the buffer of the stream. A caller must
    // not have read from the stream with stdio before, or the bytes buffered there would be
    // missing from the text.
    const int fd = ::fileno(stream);
    const auto end = std::chrono::steady_clock::now() + deadline;
    char buffer[4096];
    for (;;)
    {
        // The remaining time is worked out anew on each turn, so the deadline limits the whole
        // read and not each single wait. A program that trickles out bytes cannot extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        struct pollfd wait = {fd, POLLIN, 0};
        // A hang-up wakes poll even though just POLLIN is asked for, so the end of the data is
        // noticed at once. On a timeout the text received so far stays in the caller's string.
        if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // A read of zero bytes means that no process holds the write end of the pipe any more,
        // which is the end the chain tests wait for.
        if (got <= 0)
            return true;
        text.append(buffer, static_cast<size_t>(got));
    }
}

// Signal 0 delivers nothing and just checks that the pid exists. A zombie still exists for this
// check, so true means that the process has ended and has also been reaped. A process that may not
// be signalled gives EPERM and counts as present.
bool processGone(int pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ExternalCmd, ArgumentStringIsCutAtSingleSpacesWithoutEmptyWords)
{
    EXPECT_EQ(splitArgs("/bin/echo", "a b"), (std::vector<std::string>{"/bin/echo", "a", "b"}));
    EXPECT_EQ(splitArgs("/bin/echo", "a  b"), (std::vector<std::string>{"/bin/echo", "a", "b"}));
    EXPECT_EQ(splitArgs("/bin/echo", " lead trail "), (std::vector<std::string>{"/bin/echo", "lead", "trail"}));
    EXPECT_EQ(splitArgs("/bin/echo", ""), (std::vector<std::string>{"/bin/echo"}));
    // No quoting: a quoted phrase still falls apart at its blank.
    EXPECT_EQ(splitArgs("/p", "\"x y\""), (std::vector<std::string>{"/p", "\"x", "y\""}));
}

TEST(ExternalCmd, ArgumentCount)
{
    // The result is not the number of words: an empty string, blanks and a single word all give 2,
    // and each further word adds one. Three words therefore give 4, however many blanks lie
    // between them.
    EXPECT_EQ(kiv::getArgCount(""), 2);
    EXPECT_EQ(kiv::getArgCount("   "), 2);
    EXPECT_EQ(kiv::getArgCount("one"), 2);
    EXPECT_EQ(kiv::getArgCount("one two"), 3);
    EXPECT_EQ(kiv::getArgCount("one  two   three"), 4);
}

TEST(ExternalCmd, EscapeArgQuotesOnlyWhatNeedsIt)
{
    // Quotes are added for a blank, a tab or a quote inside the text. Backslashes are changed just
    // where they come before a quote, including the closing one: two of them before an inner quote
    // become five, four from the doubling and one for the quote itself. In the row with the final
    // backslash, the inner one stays single.
    const struct
    {
        std::string in;
        std::string out;
    } rows[] = {
        {"plain", "plain"},
        {"", ""},
        {"a b", "\"a b\""},
        {"tab\there", "\"tab\there\""},
        {"say\"hi", "\"say\\\"hi\""},
        {"\"already quoted\"", "\"already quoted\""},
        {"dir\\ name\\", "\"dir\\ name\\\\\""}, // final backslash doubled
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},     // two backslashes before a quote: 2n+1
        {"back\\slash", "back\\slash"},         // nothing special: unchanged
        {"\"", "\"\\\"\""},                     // one lone quote is not "already quoted"
    };
    for (const auto& row : rows)
        EXPECT_EQ(kiv::KivExternalCmd::escapeArg(row.in), row.out) << row.in;
}

TEST(ExternalCmd, CommandLineJoinsEscapedArguments)
{
    // An empty argument adds no text but still gets its separator once something stands before it,
    // hence the two blanks between x and y. While the result is still empty no separator is
    // written, so leading empty arguments vanish.
    EXPECT_EQ(kiv::KivExternalCmd::cmdArgsToString({"x", "", "y"}), "x  y");
    EXPECT_EQ(kiv::KivExternalCmd::cmdArgsToString({"", "", "y"}), "y");
    EXPECT_EQ(kiv::KivExternalCmd::cmdArgsToString({"-i", "my file"}), "-i \"my file\"");
    EXPECT_EQ(kiv::KivExternalCmd::cmdArgsToString({}), "");
}

TEST(ExternalCmd, CleanLineEnd)
{
    // Everything from the first newline on is dropped, not just a newline at the end, so the
    // second line disappears too.
    char withNewline[] = "first\nsecond\n";
    EXPECT_STREQ(kiv::cleanLineEnd(withNewline), "first");
    char without[] = "no newline";
    EXPECT_STREQ(kiv::cleanLineEnd(without), "no newline");
}

TEST(ExternalCmd, IdleRunnerDoesNothingOnExit)
{
    kiv::KivExternalCmd runner;
    EXPECT_FALSE(runner.hasBeenStarted());
    EXPECT_FALSE(runner.checkIfRunning());
    EXPECT_FALSE(runner.hasData());
    // Ending a runner that never started must leave pid 0 alone: kill with pid 0 would signal the
    // whole process group of the caller.
    runner.exitCmd();
    EXPECT_EQ(runner.pid(), 0);
    EXPECT_EQ(runner.file(), nullptr);
}

/// Real processes, started from a temp folder that is allowed for the test.
class ExternalCmdIntegration : public ::testing::Test
{
protected:
    // The application path and the extra command folder are global state of the code under test,
    // so they are set before each test and put back in TearDown. Without the extra folder, the
    // scripts in m_tools would be refused because of their location.
    void SetUp() override
    {
        m_savedAppPath = kiv::gAppPath;
        kiv::gAppPath = m_app.path() + "/";
        kiv::setExtraCommandFolder(m_tools.path());
    }
    void TearDown() override
    {
        kiv::setExtraCommandFolder("");
        kiv::gAppPath = m_savedAppPath;
        // One test shortens this wait to 300 ms. Setting it here keeps that value from reaching
        // later tests, even when the test stops at a failed assertion.
        kiv::setCmdOutputWaitMS(16000);
    }

    // The script text must bring its own final newline. Using a name again in the same test
    // replaces the earlier script.
    std::string tool(const std::string& name, const std::string& script)
    {
        return writeExecutable(m_tools, name, "#!/bin/sh\n" + script);
    }

    // m_tools holds the programs and is the allowed folder; m_app stands in for the application
    // folder and takes the pid and status files that the programs write.
    TempDir m_tools;
    TempDir m_app;
    std::string m_savedAppPath;
};

TEST_F(ExternalCmdIntegration, CapturesOutput)
{
    std::string output;
    EXPECT_TRUE(kiv::executeCmd("test", tool("abc", "printf abc\n"), "", output, false));
    EXPECT_EQ(output, "abc");

    // Two blanks in a row make no empty argument (echo would print two blanks).
    EXPECT_TRUE(kiv::executeCmd("test", "/bin/echo", "hello  world", output, false));
    EXPECT_EQ(output, "hello world\n");

    // The return value tells whether there was output, not how the program ended: exit code 0 with
    // nothing printed still gives false. The output string is emptied, so the text of the call
    // before does not remain.
    EXPECT_FALSE(kiv::executeCmd("test", tool("silent", "exit 0\n"), "", output, false));
    EXPECT_EQ(output, "");
}

TEST_F(ExternalCmdIntegration, StandardErrorIsMergedOrClosed)
{
    // The script says whether its standard error is open, then writes to it.
    const std::string program = tool("errors", "if [ -e /proc/self/fd/2 ]; then :; else printf closed; fi\n"
                                               "echo oops >&2\n");
    std::string output;
    // With the last argument true, descriptor 2 is open, the script prints nothing of its own and
    // the message arrives in the output. With false, the descriptor is missing, the script prints
    // "closed" and its message is lost.
    EXPECT_TRUE(kiv::executeCmd("test", program, "", output, true));
    EXPECT_EQ(output, "oops\n");
    EXPECT_TRUE(kiv::executeCmd("test", program, "", output, false));
    EXPECT_EQ(output, "closed");

    const std::string onlyStderr = tool("only-stderr", "echo oops >&2\n");
    EXPECT_FALSE(kiv::executeCmd("test", onlyStderr, "", output, false));
    EXPECT_EQ(output, "");
}

TEST_F(ExternalCmdIntegration, NoDescriptorLeaksIntoTheChild)
{
    // Descriptors of the server without close-on-exec: none may reach the child.
    std::vector<int> open;
    // These are opened without O_CLOEXEC on purpose. With it, exec would close them and the test
    // would pass even if the start code closed nothing.
    for (int i = 0; i < 6; ++i)
        open.push_back(::open("/dev/null", O_RDONLY));
    int extraPipe[2];
    ASSERT_EQ(::pipe(extraPipe), 0);
    for (const int fd : open)
        ASSERT_GE(fd, 0);

    std::string output;
    EXPECT_TRUE(kiv::executeCmd("test", "/bin/ls", "/proc/self/fd", output, true));
    std::set<int> listed;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
        listed.insert(std::atoi(line.c_str()));
    // 0, 1, 2 and the descriptor ls uses to read the directory.
    EXPECT_TRUE(listed.count(0) && listed.count(1) && listed.count(2)) << output;
    EXPECT_LE(listed.size(), 4u) << output;
    // A new descriptor gets the lowest free number. With 0, 1 and 2 in use, ls opens the directory
    // as 3, so a higher number can only be one that was inherited.
    for (const int fd : listed)
        EXPECT_LE(fd, 3) << output;

    for (const int fd : open)
        ::close(fd);
    ::close(extraPipe[0]);
    ::close(extraPipe[1]);
}

TEST_F(ExternalCmdIntegration, ExitCodesAreRecorded)
{
    kiv::KivExternalCmd runner;
    // With these flags runCommand returns after the program has ended, so the exit code can be
    // read without a further wait.
    ASSERT_TRUE(runner.runCommand("test", tool("three", "exit 3\n"), {}, true, false));
    EXPECT_TRUE(runner.exited());
    EXPECT_EQ(runner.exitCode(), 3);

    kiv::KivExternalCmd second;
    ASSERT_NE(second.openPipe("test", tool("four", "exit 4\n"), {}, nullptr, false), nullptr);
    second.waitForExit();
    EXPECT_TRUE(second.exited());
    EXPECT_EQ(second.exitCode(), 4);
    EXPECT_GT(second.pid(), 0); // waitForExit keeps the pid
}

TEST_F(ExternalCmdIntegration, FailedExecEndsChildWith127AndParentLogsIt)
{
    LogCapture capture("information");
    const std::string broken = tool("broken", "");
    // A script whose interpreter does not exist: execve fails in the child.
    std::ofstream(broken) << "#!/nonexistent/interpreter\n";
    kiv::KivExternalCmd runner;
    // The start counts as successful although the program never ran, so a caller learns of a
    // failed exec from exit code 127 and the log. The missing file in the message is the
    // interpreter, not the script.
    ASSERT_TRUE(runner.runCommand("label", broken, {}, true, false));
    EXPECT_TRUE(runner.exited());
    EXPECT_EQ(runner.exitCode(), 127);
    EXPECT_TRUE(capture.channel().contains("label: Can't start program '" + broken + "': 'No such file or directory'"))
        << ::testing::PrintToString(capture.channel().texts());
}

TEST_F(ExternalCmdIntegration, ProgramsOutsideAllowedFoldersAreRefusedBeforeFork)
{
    LogCapture capture("information");
    TempDir elsewhere;
    const std::string outside = writeExecutable(elsewhere, "tool", "#!/bin/sh\necho hi\n");

    kiv::KivExternalCmd runner;
    EXPECT_EQ(runner.openPipe("label", outside, {}, nullptr, false), nullptr);
    EXPECT_EQ(runner.pid(), 0);
    EXPECT_TRUE(capture.channel().contains("label: Location banned, will not start '" + outside + "'"));

    // Through ".." from an allowed folder, and through a link in it.
    const std::string climbing =
        m_tools.path() + "/../" + elsewhere.path().substr(elsewhere.path().rfind('/') + 1) + "/tool";
    std::string output;
    EXPECT_FALSE(kiv::executeCmd("label", climbing, "", output, false));
    EXPECT_TRUE(capture.channel().contains("Location banned, will not start '" + climbing + "'"));
    // The link itself lies in the allowed folder and just its target does not, so the decision has
    // to rest on the resolved path. The log still names the path as the caller gave it.
    ASSERT_EQ(::symlink(outside.c_str(), m_tools.file("link").c_str()), 0);
    EXPECT_FALSE(kiv::executeCmd("label", m_tools.file("link"), "", output, false));
    EXPECT_TRUE(capture.channel().contains("Location banned, will not start '" + m_tools.file("link") + "'"));
}

TEST_F(ExternalCmdIntegration, MissingAndNonExecutableProgramsAreRefused)
{
    LogCapture capture("information");
    int pid = 0;
    int readFd = -1;
    const std::string missing = m_tools.file("missing");
    const char* argv[] = {missing.c_str(), nullptr};
    EXPECT_FALSE(kiv::executeCmdArgv("label", argv, pid, readFd, false));
    EXPECT_TRUE(capture.channel().contains("label: Can't locate '" + missing + "'"));

    // This file exists but is written without the chmod that tool does, so it gets a different
    // message from the missing one.
    const std::string plain = m_tools.write("plain", "#!/bin/sh\necho hi\n");
    EXPECT_FALSE(kiv::executeCmdBase("label", plain, "", pid, readFd, false));
    EXPECT_TRUE(capture.channel().contains("Can't find program '" + plain + "', '"));
}

TEST_F(ExternalCmdIntegration, ContentTestOfOutput)
{
    bool started = false;
    // The flag starts as true, so finding it false afterwards shows that the call has changed it.
    // Three NUL bytes count as no content, while started still reports that the program ran.
    bool hasOutput = true;
    EXPECT_FALSE(kiv::checkCmdOutput("test", tool("nul", "printf '\\000\\000\\000'\n"), "", hasOutput, started, false));
    EXPECT_FALSE(hasOutput);
    EXPECT_TRUE(started);

    hasOutput = true;
    EXPECT_TRUE(kiv::encoderSupported("test", tool("text", "printf '\\000x'\n"), "", hasOutput, started));
    EXPECT_TRUE(hasOutput);

    // The script still prints the x that was accepted above, yet this call, entered with the flag
    // false, returns false and leaves it so. The value on entry matters, which is why it is set
    // before each call.
    hasOutput = false;
    EXPECT_FALSE(kiv::checkCmdOutput("test", m_tools.file("text"), "", hasOutput, started, false));
    EXPECT_FALSE(hasOutput);

    // executeCmd keeps the text up to the first NUL byte.
    std::string output;
    EXPECT_TRUE(kiv::executeCmd("test", tool("halfnul", "printf 'ab\\000cd'\n"), "", output, false));
    EXPECT_EQ(output, "ab");
}

TEST_F(ExternalCmdIntegration, CollectingStopsAtEndOfDataFullBufferOrSilence)
{
    char buffer[16];
    int received = 0;
    bool started = false;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(kiv::retrieveCmdOutput("test", tool("quick", "printf a\n"), "", buffer, sizeof buffer, received,
                                       started, false));
    EXPECT_EQ(received, 1);
    EXPECT_LT(secondsSince(start), 10.0); // a program that ends is not waited for

    // The limit passed is 10 although the buffer has 16 bytes and the program prints 19.
    // Collecting stops at the limit, and the result is compared with an explicit length because no
    // terminating NUL is assumed.
    EXPECT_TRUE(kiv::retrieveCmdOutput("test", tool("long", "printf 0123456789abcdefXYZ\n"), "", buffer, 10, received,
                                       started, false));
    EXPECT_EQ(received, 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");

    // A silent program is killed after the wait (shortened for the test).
    kiv::setCmdOutputWaitMS(300);
    const std::string pidFile = m_app.file("silent.pid");
    const auto silentStart = std::chrono::steady_clock::now();
    // The shell writes its own pid and then becomes sleep through exec, which keeps the pid. The
    // number in the file is thus the process that has to be killed.
    EXPECT_FALSE(kiv::retrieveCmdOutput("test", tool("silent", "echo $$ > " + pidFile + "\nexec sleep 60\n"), "",
                                        buffer, sizeof buffer, received, started, false));
    EXPECT_TRUE(started);
    EXPECT_EQ(received, 0);
    // Thirty seconds lie well above the 300 ms wait and well below the 60 seconds of the sleep, so
    // a slow machine passes but waiting for the program to end does not.
    EXPECT_LT(secondsSince(silentStart), 30.0);
    int silentPid = 0;
    std::ifstream(pidFile) >> silentPid;
    ASSERT_GT(silentPid, 0);
    // Checked without any waiting: the program must have been killed and reaped by the time the
    // call returns.
    EXPECT_TRUE(processGone(silentPid));

    EXPECT_FALSE(
        kiv::retrieveCmdOutput("test", m_tools.file("absent"), "", buffer, sizeof buffer, received, started, false));
    EXPECT_FALSE(started);
    // A count of -1 marks a program that was not started, while 0, as above, marks one that ran
    // and stayed silent.
    EXPECT_EQ(received, -1);
}

TEST_F(ExternalCmdIntegration, DestroyingTheRunnerKillsAndReapsTheProgram)
{
    int pid = 0;
    {
        // The inner block exists to run the destructor before the checks below. The pid is copied
        // out because the runner is gone by then.
        kiv::KivExternalCmd runner;
        FILE* output = runner.openPipe("test", "/bin/sleep", {"60"}, nullptr, false);
        ASSERT_NE(output, nullptr);
        pid = runner.pid();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(runner.checkIfRunning());
        EXPECT_EQ(::kill(pid, 0), 0);
    }
    // Reaped by the destructor: no such process, and no child left to wait for.
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ExternalCmdIntegration, CheckIfRunningSeesANormalEnd)
{
    kiv::KivExternalCmd runner;
    FILE* output = runner.openPipe("test", tool("five", "exit 5\n"), {}, nullptr, false);
    ASSERT_NE(output, nullptr);
    // No other wait is made here: checkIfRunning itself must notice the end and collect the exit
    // code.
    EXPECT_TRUE(waitUntil([&] { return !runner.checkIfRunning(); }, std::chrono::seconds(20)));
    // Unlike waitForExit, which keeps the pid, checkIfRunning sets it to 0 once the program has
    // ended. Code that needs the pid afterwards has to copy it first.
    EXPECT_EQ(runner.pid(), 0);
    EXPECT_TRUE(runner.exited());
    EXPECT_EQ(runner.exitCode(), 5);
}

TEST_F(ExternalCmdIntegration, HasDataReadsFromTheProgram)
{
    kiv::KivExternalCmd runner;
    ASSERT_NE(runner.openPipe("test", "/bin/echo", {"data"}, nullptr, false), nullptr);
    // Asked right after the start, when echo may not have written yet, so the answer cannot rest
    // on bytes that are already there.
    EXPECT_TRUE(runner.hasData());
    kiv::KivExternalCmd silent;
    ASSERT_NE(silent.openPipe("test", tool("quiet", "exit 0\n"), {}, nullptr, false), nullptr);
    EXPECT_FALSE(silent.hasData());
}

TEST_F(ExternalCmdIntegration, ThreeStagePipeChain)
{
    const std::string cat = kiv::getCommandPath(kiv::OSCMD_CAT);
    const std::string egrep = kiv::getCommandPath(kiv::OSCMD_EGREP);
    const std::string cut = kiv::getCommandPath(kiv::OSCMD_CUT);
    if (cat.empty() || egrep.empty() || cut.empty())
        TESSEL_SKIP("cat, egrep and cut are needed");

    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const std::string text = "Login: alice\nName: Alice Smith\nShell: /bin/sh\n";
    // The whole text goes into the pipe before any reader exists. At 46 bytes it fits the pipe's
    // buffer, so the write does not block. The write end is then closed, or cat would wait for
    // more input.
    ASSERT_EQ(::write(input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(input[1]);

    kiv::KivExternalCmd left;
    kiv::KivExternalCmd middle;
    kiv::KivExternalCmd right;
    FILE* output =
        kiv::KivExternalCmd::createPipe3("getAccountName", &input[0], left, cat, {}, middle, egrep,
                                         {"-o", "Name: [a-zA-Z0-9 ]{1,}"}, right, cut, {"-d", ":", "-f", "2"});
    ::close(input[0]);
    ASSERT_NE(output, nullptr);
    // The returned stream is the one the last runner holds, so the test reads from it and leaves
    // closing it to that runner.
    EXPECT_EQ(output, right.file());
    EXPECT_GT(left.pid(), 0);
    EXPECT_GT(middle.pid(), 0);
    // The writers' ends were closed once, by the chain, and their runners hold no stream.
    EXPECT_EQ(left.file(), nullptr);
    EXPECT_EQ(middle.file(), nullptr);

    std::string result;
    ASSERT_TRUE(readAll(output, result, std::chrono::seconds(20)));
    // Traced through: egrep keeps "Name: Alice Smith" from the three lines, and cut takes what
    // follows the colon. The leading blank therefore belongs to the result.
    EXPECT_EQ(result, " Alice Smith\n");
}

TEST_F(ExternalCmdIntegration, ChainWithMissingMiddleStillEnds)
{
    LogCapture capture("information");
    kiv::KivExternalCmd left;
    kiv::KivExternalCmd middle;
    kiv::KivExternalCmd right;
    const std::string missing = m_tools.file("no-such-filter");
    FILE* output = kiv::KivExternalCmd::createPipe3("chain", nullptr, left, "/bin/echo", {"x"}, middle, missing, {},
                                                    right, "/bin/cat", {});
    // A stream comes back even though one stage is missing, because the last program does run. A
    // caller sees the failure as empty output and in the log, not as a null stream.
    ASSERT_NE(output, nullptr);
    // The first program is not started once the middle one has been refused, as nothing would read
    // its output.
    EXPECT_EQ(left.pid(), 0);
    EXPECT_TRUE(capture.channel().contains("chain: Starting " + missing + " failed"));
    EXPECT_TRUE(capture.channel().contains("chain (left): Can't locate '" + missing + "'"));
    std::string result;
    EXPECT_TRUE(readAll(output, result, std::chrono::seconds(20)));
    EXPECT_EQ(result, "");
}

TEST_F(ExternalCmdIntegration, TwoStagePipeChain)
{
    kiv::KivExternalCmd left;
    kiv::KivExternalCmd right;
    FILE* output = kiv::KivExternalCmd::createPipe2("upper", nullptr, left, "/bin/echo", {"hello"}, right,
                                                    "/usr/bin/tr", {"a-z", "A-Z"});
    ASSERT_NE(output, nullptr);
    std::string result;
    ASSERT_TRUE(readAll(output, result, std::chrono::seconds(20)));
    EXPECT_EQ(result, "HELLO\n");
}

TEST_F(ExternalCmdIntegration, ChainNeverClosesADescriptorTwice)
{
    kiv::KivExternalCmd left;
    kiv::KivExternalCmd middle;
    kiv::KivExternalCmd right;
    // The sleep keeps the first stage alive, so the chain is still running when the descriptors
    // are opened below and the runners have real programs to end.
    FILE* output = kiv::KivExternalCmd::createPipe3("reuse", nullptr, left, "/bin/sleep", {"60"}, middle, "/bin/cat",
                                                    {}, right, "/bin/cat", {});
    ASSERT_NE(output, nullptr);
    // The numbers the chain freed are taken again at once, as another thread
    // of the server would.
    std::vector<int> reused;
    // Since open hands out the lowest free numbers, these files take the ones the chain has
    // released. A runner that still remembered such a number would close one of them in exitCmd,
    // and fcntl would then fail.
    for (int i = 0; i < 8; ++i)
        reused.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    left.exitCmd();
    middle.exitCmd();
    right.exitCmd();
    for (const int fd : reused)
    {
        ASSERT_GE(fd, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed by a runner";
        ::close(fd);
    }
}

TEST_F(ExternalCmdIntegration, ChildSwitchesToTheGivenUser)
{
    if (::geteuid() != 0)
        TESSEL_SKIP("switching the child's user needs root");
    const int nobody = 65534;
    const char* argv[] = {"/usr/bin/id", nullptr};
    int pid = 0;
    int readFd = -1;
    // Without descriptors for input and output the function supplies the reading end itself, and
    // the caller has to close it. The last argument is the user id for the child; -1 there means
    // no switch, as in the last test.
    ASSERT_TRUE(kiv::executeCmdArgvInOut("test", argv, pid, nullptr, nullptr, readFd, false, false, false, nobody));
    // From here on the stream owns the descriptor, so fclose releases both and readFd must not be
    // closed separately.
    FILE* stream = ::fdopen(readFd, "r");
    ASSERT_NE(stream, nullptr);
    std::string text;
    EXPECT_TRUE(readAll(stream, text, std::chrono::seconds(20)));
    std::fclose(stream);
    int status = 0;
    // The output is read to its end before this wait, so the child cannot be stuck on a full pipe
    // while the test waits for it. The runner classes are not involved here, so reaping is up to
    // the test.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_NE(text.find("uid=65534"), std::string::npos) << text;
    EXPECT_NE(text.find("gid=65534"), std::string::npos) << text;
    // Root's supplementary groups are not kept.
    EXPECT_EQ(text.find("(root)"), std::string::npos) << text;
}

// Threads that start and end while children switch user: a child forked
// while a thread held the C library's thread-stack lock must still switch and
// run its program, not wait for a lock no thread of it will release.
TEST_F(ExternalCmdIntegration, ChildSwitchesUserWhileOtherThreadsComeAndGo)
{
    if (::geteuid() != 0)
        TESSEL_SKIP("switching the child's user needs root");
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int i = 0; i < 4; ++i)
        churn.emplace_back([&stop] {
            // Each of the four threads keeps creating and joining another one, so many of the 300
            // forks fall into a moment when a thread is being set up or torn down.
            while (!stop)
                std::thread([] {}).join();
        });
    std::vector<pid_t> children;
    for (int i = 0; i < 300; ++i)
    {
        const char* argv[] = {"/bin/true", nullptr};
        int pid = 0;
        int readFd = -1;
        ASSERT_TRUE(kiv::executeCmdArgvInOut("test", argv, pid, nullptr, nullptr, readFd, false, false, false, 65534));
        if (readFd >= 0)
            ::close(readFd);
        // The children are collected later, not here, so that waiting for one does not slow the
        // forks down while the other threads are busy.
        children.push_back(pid);
    }
    stop = true;
    for (std::thread& thread : churn)
        thread.join();
    std::size_t ended = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
            for (pid_t& pid : children)
            {
                int status = 0;
                if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid)
                {
                    // A reaped entry is set to 0 so that it is neither waited for nor counted
                    // again, nor killed in the cleanup below. What is left above 0 after the
                    // deadline are the children that hang.
                    pid = 0;
                    ++ended;
                }
            }
            return ended == children.size();
        },
        std::chrono::seconds(30)))
        << ended << " of " << children.size() << " children ended";
    for (pid_t pid : children)
        if (pid > 0)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
}

TEST_F(ExternalCmdIntegration, UnknownUserIsRefusedBeforeFork)
{
    LogCapture capture("information");
    const char* argv[] = {"/bin/true", nullptr};
    int pid = 0;
    int readFd = -1;
    // A user id with no account: there is no group to switch to.
    EXPECT_FALSE(
        kiv::executeCmdArgvInOut("test", argv, pid, nullptr, nullptr, readFd, false, false, false, 0x7ffffff0));
    // The pid is still the initial 0, so there is no child to wait for. No root is needed here,
    // since the refusal comes before any switch is tried.
    EXPECT_EQ(pid, 0);
    EXPECT_TRUE(capture.channel().contains("Can't set uid to " + std::to_string(0x7ffffff0)));
}

TEST_F(ExternalCmdIntegration, FailedUserSwitchEndsTheChild)
{
    if (::geteuid() != 0)
        TESSEL_SKIP("needs root to drop to another user first");
    // In a process that is no longer root, the switch to another user fails:
    // the program must not run, under any user.
    const pid_t tester = ::fork();
    ASSERT_GE(tester, 0);
    if (tester == 0)
    {
        // The order matters: groups first, then the group id, the user id last. Once the user id
        // is changed, the process may no longer change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(2);
        LogCapture capture("information");
        const char* argv[] = {"/bin/true", nullptr};
        int pid = 0;
        int readFd = -1;
        // The start itself succeeds, because the fork does. The failed switch shows up as exit
        // code 127 of the child, the same code as for a failed exec.
        if (!kiv::executeCmdArgvInOut("test", argv, pid, nullptr, nullptr, readFd, false, false, false, 1))
            ::_exit(3);
        int status = 0;
        // A failed assertion in the forked process would not reach the test's own result, so every
        // step has its own exit code instead. The value that the parent prints tells which step
        // failed.
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 127)
            ::_exit(4);
        if (!capture.channel().contains("Can't set groups for uid 1, err 'Operation not permitted'"))
            ::_exit(5);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(tester, &status, 0), tester);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ExternalCmdIntegration, NoForkReplacesTheCallingProcess)
{
    const std::string program = tool("seven", "exit 7\n");
    // The start under test replaces the process that makes it, so a forked child makes the call.
    // The script's 7 then arrives as the exit code of that same child.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        kiv::KivExternalCmd runner;
        runner.runCommand("test", program, {}, false, true);
        ::_exit(99); // reached only when the start was refused
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(ExternalCmdIntegration, BackgroundProgramIsDetachedFromTheServer)
{
    const std::string pidFile = m_app.file("detached.pid");
    // The pid is written to a second file that is then renamed, so the file awaited below is
    // complete as soon as it exists. The exec keeps the pid, so the number stays valid for the
    // sleep.
    ASSERT_TRUE(kiv::KivExternalCmd::runCommandBackground(
        "test", "/bin/sh",
        {"-c", "echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile + "; exec sleep 60"}, false));
    ASSERT_TRUE(waitUntil([&] { return ::access(pidFile.c_str(), F_OK) == 0; }, std::chrono::seconds(20)));
    int pid = 0;
    std::ifstream(pidFile) >> pid;
    ASSERT_GT(pid, 0);
    kiv::LinuxProcessTable table;
    // The pid file appears while the shell is still running, shortly before it becomes sleep. The
    // path is therefore polled until its last six characters are "/sleep".
    EXPECT_TRUE(waitUntil(
        [&] {
            const std::string path = table.executablePath(pid);
            return path.size() > 6 && path.compare(path.size() - 6, 6, "/sleep") == 0;
        },
        std::chrono::seconds(20)));
    // As the program is not a child of the test, waitpid cannot collect it. The test ends it with
    // a signal and does not wait.
    EXPECT_NE(table.parentPid(pid), static_cast<int>(::getpid()));
    EXPECT_NE(::getsid(pid), ::getsid(0)); // a session of its own
    ::kill(pid, SIGKILL);
}

TEST_F(ExternalCmdIntegration, BackgroundStartOfRefusedProgramForksNothing)
{
    LogCapture capture("information");
    TempDir elsewhere;
    const std::string outside = writeExecutable(elsewhere, "tool", "#!/bin/sh\n");
    EXPECT_FALSE(kiv::KivExternalCmd::runCommandBackground("bg", outside, {}, false));
    EXPECT_TRUE(capture.channel().contains("bg: Location banned, will not start '" + outside + "'"));
    EXPECT_FALSE(kiv::KivExternalCmd::runCommandBackground("bg", m_tools.file("absent"), {}, false));
    EXPECT_TRUE(capture.channel().contains("bg: Can't locate '" + m_tools.file("absent") + "'"));
}

TEST_F(ExternalCmdIntegration, BackgroundExecFailureIsLoggedByTheServer)
{
    LogCapture capture("information");
    const std::string broken = m_tools.write("broken", "#!/nonexistent/interpreter\n");
    ::chmod(broken.c_str(), 0755);
    // True here means that the checks passed and the start was made, unlike the refused programs
    // above. The log is examined without waiting, so the result of the exec has to be known before
    // the call returns.
    EXPECT_TRUE(kiv::KivExternalCmd::runCommandBackground("bg", broken, {}, false));
    EXPECT_TRUE(capture.channel().contains("bg: Can't start program '" + broken + "': 'No such file or directory'"));
}

} // namespace

namespace {

std::string readWholeFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string. For the caller below this leads to an
    // empty map of masks, which its size check catches.
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The "SigBlk" and "SigIgn" masks of /proc/<pid>/status as written there.
std::map<std::string, std::string> signalMasks(const std::string& status)
{
    std::map<std::string, std::string> masks;
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line))
    {
        for (const char* key : {"SigBlk", "SigIgn"})
        {
            const std::string prefix = std::string(key) + ":";
            // The colon is part of the comparison, so a longer key with the same beginning does
            // not match. The search for the value starts behind it and skips the tab that
            // separates the two.
            if (line.compare(0, prefix.size(), prefix) == 0)
                masks[key] = line.substr(line.find_first_not_of(" \t", prefix.size()));
        }
    }
    return masks;
}

/// While it lives, the termination signals are blocked in this thread and
/// SIGUSR2 is ignored by the process, as in the server.
class ServerLikeSignals
{
public:
    ServerLikeSignals()
    {
        sigset_t termination;
        sigemptyset(&termination);
        for (const int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP})
            sigaddset(&termination, sig);
        // The mask belongs to this thread alone, but a child forked from it inherits it, and exec
        // keeps it. That makes a start that does not reset the mask visible.
        pthread_sigmask(SIG_BLOCK, &termination, &m_savedMask);
        struct sigaction ignore;
        std::memset(&ignore, 0, sizeof ignore);
        // Exec resets caught signals to their default but leaves ignored ones ignored, so the
        // child would start with SIGUSR2 ignored unless the start code undoes it.
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGUSR2, &ignore, &m_savedUsr2);
    }
    ~ServerLikeSignals()
    {
        ::sigaction(SIGUSR2, &m_savedUsr2, nullptr);
        pthread_sigmask(SIG_SETMASK, &m_savedMask, nullptr);
    }

private:
    sigset_t m_savedMask;
    struct sigaction m_savedUsr2;
};

} // namespace

TEST_F(ExternalCmdIntegration, EveryStartGivesTheChildACleanSignalState)
{
    const std::string statusFile = m_app.file("status");
    // As with the pid file above, the rename makes the status file appear complete. That matters
    // for the background case, which knows just whether the file exists.
    const std::string writeStatus = "/bin/cat /proc/self/status > " + statusFile + ".tmp && mv " + statusFile +
                                    ".tmp " + statusFile;
    struct Case
    {
        const char* start;
        std::function<std::string()> run; // the child's /proc status text
    };
    // These entries merely describe the starts; nothing runs until the loop calls them. The
    // signals can therefore be changed after the table is built and still apply to every start.
    const Case cases[] = {
        {"pipe", [&] {
             kiv::KivExternalCmd runner;
             FILE* output = runner.openPipe("test", "/bin/cat", {"/proc/self/status"}, nullptr, false);
             std::string text;
             if (output != nullptr)
                 readAll(output, text, std::chrono::seconds(20));
             return text;
         }},
        {"executeCmd", [&] {
             std::string text;
             kiv::executeCmd("test", "/bin/cat", "/proc/self/status", text, false);
             return text;
         }},
        {"launch", [&] {
             // The launch returns the pid and leaves reaping to the caller. Waiting for it also
             // ensures that the shell has finished with the status file before it is read.
             const int pid = kiv::launchProgram("/bin/sh", {"-c", writeStatus}, true);
             if (pid > 0)
                 ::waitpid(pid, nullptr, 0);
             return readWholeFile(statusFile);
         }},
        {"launch, untied", [&] {
             const int pid = kiv::launchProgram("/bin/sh", {"-c", writeStatus}, false);
             if (pid > 0)
                 ::waitpid(pid, nullptr, 0);
             return readWholeFile(statusFile);
         }},
        {"background", [&] {
             kiv::KivExternalCmd::runCommandBackground("test", "/bin/sh", {"-c", writeStatus}, false);
             // This start gives no pid to wait for, so the appearance of the file is the sign that
             // the child is done. It works because the loop removes the file of the case before.
             waitUntil([&] { return ::access(statusFile.c_str(), F_OK) == 0; }, std::chrono::seconds(20));
             return readWholeFile(statusFile);
         }},
    };
    ServerLikeSignals serverLike;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.start);
        ::unlink(statusFile.c_str());
        const std::map<std::string, std::string> masks = signalMasks(c.run());
        // Both keys must be there before the lookups below, as at throws for a missing one. The
        // check also catches a child that wrote no status at all.
        ASSERT_EQ(masks.size(), 2u);
        // Signal n is bit n-1 of the mask, written in hexadecimal. If the four blocked signals
        // came through, SigBlk would end in 4007, and an inherited SIGUSR2 would make SigIgn end
        // in 0800 with the usual Linux numbers.
        EXPECT_EQ(masks.at("SigBlk"), "0000000000000000");
        EXPECT_EQ(masks.at("SigIgn"), "0000000000000000");
    }
}

TEST_F(ExternalCmdIntegration, ChildEndsWithTheProcessNotWithTheThreadThatStartedIt)
{
    // A stand-in server process starts cat from a thread that then ends; cat
    // must outlive the thread (it still echoes) and die with the process (its
    // output reaches end of data).
    int toCat[2];
    int fromCat[2];
    int ready[2];
    // All three pipes are close-on-exec, so cat holds just the two ends it is given as input and
    // output. A further copy in cat would upset the ends of data this test relies on.
    ASSERT_EQ(::pipe2(toCat, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromCat, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0)
    {
        ::close(toCat[1]);
        ::close(fromCat[0]);
        ::close(ready[0]);
        pid_t tid = 0;
        // On Linux a parent-death signal is tied to the thread that forked, not to its process.
        // Starting cat from a thread that ends at once tells the two apart.
        std::thread starter([&] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            const char* argv[] = {"/bin/cat", nullptr};
            int pid = 0;
            int readFd = -1;
            kiv::executeCmdArgvInOut("cat", argv, pid, &toCat[0], &fromCat[1], readFd, false, false, false, -1);
        });
        starter.join();
        ::close(toCat[0]);
        ::close(fromCat[1]);
        // The thread is gone from the process once its task entry is.
        const std::string task = "/proc/self/task/" + std::to_string(tid);
        while (::access(task.c_str(), F_OK) == 0)
            ::usleep(1000);
        // The byte is sent after the thread has disappeared, so the ping from the test reaches cat
        // at a time when only the process is left.
        const char done = 'x';
        if (::write(ready[1], &done, 1) != 1)
            ::_exit(1);
        for (;;)
            ::pause();
    }
    ::close(toCat[0]);
    ::close(fromCat[1]);
    ::close(ready[1]);
    char done = 0;
    // If the server process ends early, its end of the pipe closes and this read returns 0, so the
    // test fails here and does not hang.
    ASSERT_EQ(::read(ready[0], &done, 1), 1);
    ::close(ready[0]);

    const std::string ping = "ping\n";
    ASSERT_EQ(::write(toCat[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    // The stream is needed for readAll further down. The reply is read from the descriptor itself,
    // so the stream's buffer stays empty and no byte is lost between the two.
    FILE* output = ::fdopen(fromCat[0], "r");
    ASSERT_NE(output, nullptr);
    char line[16] = {0};
    struct pollfd wait = {fromCat[0], POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, static_cast<int>(tessel_test::scaled(std::chrono::seconds(20)).count())), 1);
    // One byte less than the buffer is read, so the zero from the initialisation still ends the
    // string.
    ASSERT_GT(::read(fromCat[0], line, sizeof line - 1), 0);
    EXPECT_EQ(std::string(line), ping) << "cat ended with the thread that started it";

    ::kill(server, SIGKILL);
    ASSERT_EQ(::waitpid(server, nullptr, 0), server);
    std::string rest;
    // The test still holds the writing end of cat's input, so cat cannot have stopped because its
    // input ended. End of data here means that it died along with the server process.
    EXPECT_TRUE(readAll(output, rest, tessel_test::scaled(std::chrono::seconds(20))))
        << "cat outlived the process that started it";
    ::fclose(output);
    ::close(toCat[1]);
}
