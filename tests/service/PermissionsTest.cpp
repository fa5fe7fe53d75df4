// Permission requests: the relaunch command, the relaunch as the application
// through the open stand-in, the server's dry-run answers, the pointer
// micro-move on Xvfb, the microphone answers and their time-out, and the
// security-window search over X11 windows and the stand-in application list.

#include "ServiceTestBundle.h"
#include "TestDeadline.h"
#include "TestSupport.h"
#include "XvfbDisplay.h"

#include "EventPoster.h"
#include "ProcessTable.h"
#include "StandinState.h"
#include "kivGlobals.h"
#include "kivPermissions.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

using tessel_test::ProcessResult;
using tessel_test::TestBundle;

namespace {

// Points TESSEL_STANDIN_DIR at a fresh folder for one test.
class StandinFolder
{
public:
    // The variable is process-wide, so the object must live across the calls that are to see the
    // folder, and two of them must not overlap: the destructor unsets the variable instead of
    // restoring an earlier value.
    StandinFolder() { setenv("TESSEL_STANDIN_DIR", m_dir.path().c_str(), 1); }
    ~StandinFolder() { unsetenv("TESSEL_STANDIN_DIR"); }
    void set(const std::string& name, const std::string& text) const
    {
        // The unnamed stream is closed at the end of the statement, so the text is on file before
        // the next call reads it.
        std::ofstream(m_dir.file(name), std::ios::trunc) << text;
    }
    std::string get(const std::string& name) const { return tessel_test::readWholeFile(m_dir.file(name)); }

private:
    tessel_test::TempDir m_dir;
};

// The pointers refer to the characters inside args, so args must outlive the result and stay
// unchanged; after a change to a string the vector has to be built again. It holds one element
// more than the argument count, as a C argv ends with a null pointer.
std::vector<char*> argumentVector(std::vector<std::string>& args)
{
    std::vector<char*> vector;
    for (std::string& arg : args)
        vector.push_back(&arg[0]);
    vector.push_back(nullptr);
    return vector;
}

TEST(RelaunchCommand, ArgumentsAreRelayedAsTheApplication)
{
    struct Row
    {
        std::vector<std::string> argv;
        const char* serverLogFile;
        std::string command;
        bool relayed;
    };
    const std::string head = "/usr/bin/open -n -a tessel-desk --args --terminal-permissions";
    // The bare program name gets "--permissions all" added, but any argument of its own suppresses
    // that, as the --server-logfile rows show. An --echo-exit-code followed by another option has
    // no path and is dropped, so relayed stays false. A server log file passed separately is
    // appended unless the arguments already name one, so it does not appear twice.
    const Row rows[] = {
        {{"/a/tessel-desk"}, nullptr, head + " --permissions all", false},
        {{"/a/tessel-desk", "--permissions", "audio"}, nullptr, head + " --permissions audio", false},
        {{"/a/tessel-desk", "--permissions", "kbm", "--echo-exit-code", "/tmp/e"},
         nullptr,
         head + " --permissions kbm --echo-exit-code /tmp/e",
         true},
        {{"/a/tessel-desk", "--echo-exit-code", "--permissions", "video"},
         nullptr,
         head + " --permissions video",
         false},
        {{"/a/tessel-desk", "--permissions", "all"},
         "/l/s.log",
         head + " --permissions all --server-logfile /l/s.log",
         false},
        {{"/a/tessel-desk", "--server-logfile", "/x.log"}, "/x.log", head + " --server-logfile /x.log", false},
        // Blanks and shell characters stay inside their argument.
        {{"/a/tessel-desk", "--server-logfile", "/t/a b;$(id).log"},
         nullptr,
         head + " --server-logfile /t/a b;$(id).log",
         false},
    };
    for (const Row& row : rows)
    {
        // The row is const, while argumentVector needs strings with writable characters, hence the
        // copy.
        std::vector<std::string> argv = row.argv;
        std::vector<char*> vector = argumentVector(argv);
        std::vector<std::string> args;
        std::string command;
        bool relayed = false;
        ASSERT_TRUE(buildRelaunchCommand(static_cast<int>(argv.size()), vector.data(), "tessel-desk", row.serverLogFile,
                                         args, command, relayed));
        EXPECT_EQ(command, row.command);
        EXPECT_EQ(relayed, row.relayed) << row.command;
        // The vector holds the same words as the command, one argument each.
        std::string joined = "/usr/bin/open";
        // args leaves out the program path, so the comparison text starts with it.
        for (const std::string& arg : args)
            joined += " " + arg;
        EXPECT_EQ(joined, row.command);
    }
    // Joined text cannot show where one argument ends and the next begins, so the blank and the
    // shell characters are checked again on the last element itself.
    std::vector<std::string> spaced = {"/a/tessel-desk", "--server-logfile", "/t/a b;$(id).log"};
    std::vector<char*> vector = argumentVector(spaced);
    std::vector<std::string> args;
    std::string command;
    bool relayed = false;
    buildRelaunchCommand(3, vector.data(), "tessel-desk", nullptr, args, command, relayed);
    EXPECT_EQ(args.back(), "/t/a b;$(id).log");
}

TEST(RelaunchCommand, TooLongCommandAnswers99)
{
    StandinFolder standin;
    // The 4100 characters alone exceed the 4095 that a whole command may have, whatever is put in
    // front of them.
    std::vector<std::string> argv = {"/a/tessel-desk", "--server-logfile", std::string(4100, 'x')};
    std::vector<char*> vector = argumentVector(argv);
    EXPECT_EQ(relaunchApp(3, vector.data()), 99);
    // Nothing was started.
    EXPECT_EQ(standin.get("open.log"), "");

    // Just below the limit the command fits.
    std::vector<std::string> args;
    std::string command;
    bool relayed = false;
    const std::string head = "/usr/bin/open -n -a tessel-desk --args --terminal-permissions --server-logfile ";
    // The head ends with a blank and is 79 characters long, so 4016 times 'x' brings the command
    // to exactly 4095, the longest accepted length.
    argv[2] = std::string(4095 - head.size(), 'x');
    // Assigning to argv[2] may move its characters, so the old pointers cannot be used again.
    vector = argumentVector(argv);
    EXPECT_TRUE(buildRelaunchCommand(3, vector.data(), "tessel-desk", nullptr, args, command, relayed));
    EXPECT_EQ(command.size(), 4095u);
    // One more character makes 4096, the first length that is refused.
    argv[2] += "x";
    vector = argumentVector(argv);
    EXPECT_FALSE(buildRelaunchCommand(3, vector.data(), "tessel-desk", nullptr, args, command, relayed));
}

TEST(MicrophoneRequest, AnswersFollowTheUsersChoice)
{
    struct Row
    {
        std::string state;
        int result;
        std::string after;
    };
    // The leading digit is the stored status: 3 granted, 2 refused, 1 restricted, 0 undecided. The
    // word after it matters just for 0, where it is the user's answer and the file is rewritten
    // with the new digit; "2 granted" therefore still yields -1. The result tells a grant that
    // existed before (1) from one given during this request (0).
    const Row rows[] = {
        {"3", 1, "3"},
        {"0 granted", 0, "3 granted 0\n"},
        {"0 rejected", -1, "2 rejected 0\n"},
        {"2 granted", -1, "2 granted"},
        {"1 granted", -1, "1 granted"},
    };
    for (const Row& row : rows)
    {
        // A folder for each row keeps the status remembered by one request from deciding the next.
        StandinFolder standin;
        standin.set("microphone", row.state);
        EXPECT_EQ(requestAudioPermissions(), row.result) << row.state;
        EXPECT_EQ(standin.get("microphone"), row.after) << row.state;
    }
}

TEST(MicrophoneRequest, UnansweredRequestEndsAfterThreeSeconds)
{
    // An answer half a second (times the scale) after the wait still comes,
    // but the request has ended undecided; one that never comes leaves the
    // status undecided.
    const std::string late = "0 granted " + std::to_string(3000 + 500L * tessel_test::deadlineScale());
    // With a scale of 1 the late text is "0 granted 3500", and substr(1) drops its leading 0, so
    // the file is expected to read "3 granted 3500" and a newline.
    const std::pair<std::string, std::string> rows[] = {{late, "3" + late.substr(1) + "\n"}, {"0 none", "0 none"}};
    for (const auto& [state, after] : rows)
    {
        StandinFolder standin;
        standin.set("microphone", state);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(requestAudioPermissions(), -1) << state;
        const auto waited = std::chrono::steady_clock::now() - start;
        // The check is a lower bound alone, so a slow machine cannot fail it; the steady clock
        // keeps changes of the system time out of the measurement.
        EXPECT_GE(waited, std::chrono::milliseconds(3000)) << state;
        EXPECT_EQ(standin.get("microphone"), after) << state;
    }
}

TEST(SecurityDialog, RunningSystemPreferencesIsFoundAndActivated)
{
    StandinFolder standin;
    const char* display = std::getenv("DISPLAY");
    // The value is copied because the pointer from getenv may no longer be valid once the variable
    // is unset.
    const std::string saved = display != nullptr ? display : "";
    // Without a display there are no X11 windows to match, so the results below depend on the
    // application list alone. The checks in this test are EXPECTs, which do not return early, so
    // the restoring lines at the end are reached even after a failure.
    unsetenv("DISPLAY");
    EXPECT_FALSE(checkForPermissionDialogs(false));

    standin.set("running-apps", "com.apple.finder\t301\t/System/Finder.app\t-\tactive\n"
                                "com.apple.systempreferences\t302\t/System/Applications/System Preferences.app\t-\t\n");
    // With false the call searches without activating, which the unchanged entry of process 302
    // confirms.
    EXPECT_TRUE(checkForPermissionDialogs(false));
    EXPECT_EQ(standin.get("running-apps").find("302\t/System/Applications/System Preferences.app\t-\tactive"),
              std::string::npos);
    EXPECT_TRUE(checkForPermissionDialogs(true));
    // Activation moves the mark: 302 gains "active" and 301 loses it, so one application is in
    // front at a time.
    const std::string after = standin.get("running-apps");
    EXPECT_NE(after.find("302\t/System/Applications/System Preferences.app\t-\tactive"), std::string::npos) << after;
    EXPECT_NE(after.find("301\t/System/Finder.app\t-\t\n"), std::string::npos) << after;
    // Another application with that identifier only counts when it is not
    // this process.
    standin.set("running-apps", "com.apple.systempreferences\t" + std::to_string(getpid()) + "\t-\t-\t\n");
    EXPECT_FALSE(checkForPermissionDialogs(false));
    if (!saved.empty())
        setenv("DISPLAY", saved.c_str(), 1);
}

// A top-level window on the test display with a title and an owner pid.
class TestWindow
{
public:
    // XOpenDisplay(nullptr) takes the display from DISPLAY, so the test server must be up before a
    // window is made. An ownerPid of 0 or less leaves the window without an owner property.
    TestWindow(const std::string& title, int ownerPid)
    {
        m_display = XOpenDisplay(nullptr);
        if (m_display == nullptr)
            return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 10, 10, 50, 50, 0, 0, 0);
        XStoreName(m_display, m_window, title.c_str());
        if (ownerPid > 0)
        {
            // Xlib reads format 32 data as an array of long, even where long has 64 bits, so
            // passing the address of an int would make it read past the value.
            const unsigned long pid = static_cast<unsigned long>(ownerPid);
            XChangeProperty(m_display, m_window, XInternAtom(m_display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        }
        XMapWindow(m_display, m_window);
        // Waits until the server has handled the requests; otherwise a search over another
        // connection could miss the window.
        XSync(m_display, False);
    }
    ~TestWindow()
    {
        // Closing the connection also destroys the window, so it needs no call of its own.
        if (m_display != nullptr)
            XCloseDisplay(m_display);
    }
    bool ok() const { return m_display != nullptr; }

private:
    Display* m_display = nullptr;
    Window m_window = 0;
};

TEST(SecurityDialogIntegration, WindowsAreMatchedByTitleAndByOwnerProgram)
{
    // Declared before the windows, so it is destroyed after them and they can still close their
    // connections.
    tessel_test::XvfbDisplay xvfb;
    if (!xvfb.ok())
        TESSEL_SKIP("Xvfb could not be started");
    StandinFolder standin;
    EXPECT_FALSE(checkForPermissionDialogs(false));

    // A program named after an owner entry owns an untitled-looking window.
    tessel_test::TempDir temp;
    // The owner search goes by the program's name, so a copy of sleep under a listed name is
    // enough to stand for the real helper.
    const std::string program = temp.file("universalAccessAuthWarn");
    TestBundle::copyFile("/bin/sleep", program, 0755);
    const pid_t owner = fork();
    if (owner == 0)
    {
        execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
        // Leaves the child without running the exit handlers and test code inherited from the
        // parent.
        _exit(127);
    }
    ASSERT_GT(owner, 0);
    // fork returns before the child has reached execl, and until then the pid still shows the test
    // program as its executable.
    ASSERT_TRUE(tessel_test::waitUntil([&] { return kiv::ProcessTable::create()->executablePath(owner) == program; },
                                       std::chrono::milliseconds(5000)));
    {
        TestWindow helper("Allow access", owner);
        ASSERT_TRUE(helper.ok());
        // A null list switches off that kind of match, so each call tests one criterion: this
        // title is not listed, but the owner's program is.
        EXPECT_FALSE(logOpenWindows(nullptr, preferenceWindowNames, false));
        EXPECT_TRUE(logOpenWindows(preferenceWindowOwnerIDs, nullptr, false));
        EXPECT_TRUE(checkForPermissionDialogs(false));
    }
    kill(owner, SIGKILL);
    // Reaps the child, so that no zombie with this pid remains for the next search.
    waitpid(owner, nullptr, 0);
    EXPECT_FALSE(checkForPermissionDialogs(false));

    // The reverse of the window above: the title is listed, while the owner, this test program, is
    // not.
    TestWindow window("Screen Recording", static_cast<int>(getpid()));
    ASSERT_TRUE(window.ok());
    EXPECT_TRUE(logOpenWindows(nullptr, preferenceWindowNames, false));
    EXPECT_FALSE(logOpenWindows(preferenceWindowOwnerIDs, nullptr, false));
    EXPECT_TRUE(checkForPermissionDialogs(false));
    // With activation the owner is brought to the front when it is listed.
    standin.set("running-apps", "org.example.owner\t" + std::to_string(getpid()) + "\t-\t-\t\n");
    // The listed identifier is not that of System Preferences, so the entry is reached through the
    // window's owner pid.
    EXPECT_TRUE(checkForPermissionDialogs(true));
    EXPECT_NE(standin.get("running-apps").find("\tactive"), std::string::npos);
}

TEST(MicroMoveIntegration, PointerAtTwoMovesToSixUnlessInputIsDenied)
{
    tessel_test::XvfbDisplay xvfb;
    if (!xvfb.ok())
        TESSEL_SKIP("Xvfb could not be started");
    StandinFolder standin;
    const std::unique_ptr<kiv::EventPoster> poster = kiv::EventPoster::create();
    ASSERT_TRUE(poster->ok());
    int x = -1;
    int y = -1;

    ASSERT_TRUE(poster->movePointer(2, 10, nullptr));
    // Polls until the server reports the new position, so the micro-move starts from a known
    // point.
    ASSERT_TRUE(tessel_test::waitUntil([&] { return poster->pointerPosition(x, y) && x == 2; },
                                       std::chrono::milliseconds(2000)));
    // From 2 a step of 4 to the left would end at -2, outside the screen, so the pointer goes
    // right to 6; from there the next call goes back to 2.
    EXPECT_TRUE(doMouseMicroMove());
    ASSERT_TRUE(getCurrentCursorPosition(&x, &y));
    EXPECT_EQ(x, 6);
    EXPECT_EQ(y, 10);

    // Further right the pointer moves 4 points to the left.
    EXPECT_TRUE(doMouseMicroMove());
    ASSERT_TRUE(getCurrentCursorPosition(&x, &y));
    EXPECT_EQ(x, 2);

    standin.set("input", "denied\n");
    // A denied move must both return false and leave the pointer where it was.
    EXPECT_FALSE(doMouseMicroMove());
    ASSERT_TRUE(getCurrentCursorPosition(&x, &y));
    EXPECT_EQ(x, 2);
}

// The permission mode run as the bundle's application, with the fake server
// library answering the dry run.
class PermissionModeIntegration : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_bundle.install(TESSEL_SERVICE_LIBRARY, "MacOS/libtessel-desk-service.so");
        m_bundle.install(TESSEL_FAKE_SERVER, "MacOS/libtessel-desk-server.so");
        m_bundle.install(TESSEL_OPEN_TOOL, "MacOS/open");
    }

    std::string openLog() const { return tessel_test::readWholeFile(m_bundle.standinDir() + "/open.log"); }

    TestBundle m_bundle;
};

TEST_F(PermissionModeIntegration, DryRunAnswersDecideKeyboardAndMouse)
{
    tessel_test::XvfbDisplay xvfb;
    if (!xvfb.ok())
        TESSEL_SKIP("Xvfb could not be started");
    struct Row
    {
        const char* serverAnswer;
        const char* input;
        const char* printed;
        bool moved;
    };
    // The server's exit code is a set of missing permissions: 160 is 128 for keyboard and mouse
    // plus 32 for audio. Code 128 alone is final, so the pointer stays at 2 although input is
    // granted; with 160 the micro-move is tried, and its success turns the answer into 0.
    const Row rows[] = {
        {"0", "granted", "0\n", false},
        // Exactly the keyboard-and-mouse bit: refused without a micro-move.
        {"128", "granted", "-1\n", false},
        // Audio and keyboard/mouse missing: the micro-move decides.
        {"160", "granted", "0\n", true},
        {"160", "denied", "-1\n", false},
    };
    const std::unique_ptr<kiv::EventPoster> poster = kiv::EventPoster::create();
    ASSERT_TRUE(poster->ok());
    for (const Row& row : rows)
    {
        std::ofstream(m_bundle.standinDir() + "/input", std::ios::trunc) << row.input;
        // Each row starts at 2 again, because a successful micro-move in the row before leaves the
        // pointer at 6.
        ASSERT_TRUE(poster->movePointer(2, 20, nullptr));
        int x = -1;
        int y = -1;
        ASSERT_TRUE(tessel_test::waitUntil([&] { return poster->pointerPosition(x, y) && x == 2; },
                                           std::chrono::milliseconds(2000)));
        // The name holds both the answer and the input state, as two rows share the answer 160 and
        // would otherwise share a log.
        const std::string log = m_bundle.temp().file(std::string("dry-") + row.serverAnswer + row.input + ".log");
        // --terminal-permissions keeps the run from relaunching itself, and --echo-exit-code
        // without a path sends the answer to the output.
        ProcessResult result = m_bundle.run({"--permissions", "kbm", "--terminal-permissions", "--echo-exit-code",
                                             "--logfile", log, "--service-loglevel", "trace"},
                                            {{"TESSEL_FAKE_SERVER_EXIT", row.serverAnswer}});
        // The process ends with 0 even when permission is refused; the refusal shows in the
        // printed -1.
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out, row.printed) << row.serverAnswer << " " << row.input;
        const std::string text = tessel_test::readWholeFile(log);
        EXPECT_NE(text.find("Launching server to request 'kbm'"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("Server responded ") + row.serverAnswer), std::string::npos) << text;
        ASSERT_TRUE(poster->pointerPosition(x, y));
        EXPECT_EQ(x, row.moved ? 6 : 2) << row.serverAnswer << " " << row.input;
    }
}

TEST_F(PermissionModeIntegration, TerminalRunRelaunchesAsTheApplication)
{
    struct Row
    {
        bool terminal;
        bool terminalPermissions;
        bool echoPath;
        bool relaunched;
    };
    // A relaunch needs a terminal and no --terminal-permissions. The last row leaves out the echo
    // path, which changes where the answer goes but not whether the application is relaunched.
    const Row rows[] = {
        {true, false, true, true},
        {true, true, true, false},
        {false, false, true, false},
        {true, false, false, true},
    };
    int n = 0;
    for (const Row& row : rows)
    {
        const std::string echo = m_bundle.temp().file("echo-" + std::to_string(++n));
        // Removes the record of the row before, so an empty log means that this row started
        // nothing.
        std::remove((m_bundle.standinDir() + "/open.log").c_str());
        // The relaunched application's answer comes late enough to tell who
        // wrote the echo file.
        std::ofstream(m_bundle.standinDir() + "/microphone", std::ios::trunc) << "0 granted 1500";
        std::vector<std::string> args = {"--permissions", "audio"};
        if (row.terminalPermissions)
            args.push_back("--terminal-permissions");
        // Added last, so that it is followed either by the path or by nothing at all.
        args.push_back("--echo-exit-code");
        if (row.echoPath)
            args.push_back(echo);
        std::map<std::string, std::string> env;
        if (row.terminal)
            env["TERM"] = "xterm";
        ProcessResult result = m_bundle.run(args, env);
        EXPECT_EQ(result.exitCode, 0) << n << ": " << result.out;
        const std::string line = openLog();
        if (row.relaunched)
        {
            // The relaunched command carries --terminal-permissions, which stops the application
            // from relaunching in turn.
            std::string expected = "-n -a tessel-desk --args --terminal-permissions --permissions audio";
            if (row.echoPath)
                expected += " --echo-exit-code " + echo;
            EXPECT_EQ(line, expected + "\n") << n;
            // The answer takes 1500 ms, so right after the terminal process has ended the echo
            // file must not exist yet; finding it would mean that the wrong process wrote it.
            if (row.echoPath)
            {
                // The terminal process answered 0 without writing the file.
                EXPECT_FALSE(tessel_test::fileExists(echo)) << n;
            }
            else
            {
                // Echo stays on here: the answer is printed, the logs are not.
                EXPECT_EQ(result.out, "0\n") << n;
            }
        }
        else
        {
            EXPECT_EQ(line, "") << n;
        }
        if (row.echoPath)
        {
            // After a relaunch the file is written by a process this test did not start itself and
            // cannot wait for, so the content is polled. It is the bare digit, without the newline
            // that the printed answer has.
            EXPECT_TRUE(tessel_test::waitUntil([&] { return tessel_test::readWholeFile(echo) == "0"; },
                                               std::chrono::milliseconds(15000)))
                << n << ": " << tessel_test::readWholeFile(echo);
        }
        // The answer was remembered, wherever it was given.
        EXPECT_TRUE(tessel_test::waitUntil(
            [&] { return tessel_test::readWholeFile(m_bundle.standinDir() + "/microphone").compare(0, 1, "3") == 0; },
            std::chrono::milliseconds(15000)))
            << n;
    }
}

} // namespace
