/*
 * Checks what KivBaseConfig puts on disk when it saves the configuration: the exact XML text, the
 * numbered backups, the file mode, and what is left behind when a save fails. The tests register
 * values with a write level, change some through setString, call writeConfigFile and compare the
 * result with the expected text. Registered values, the full-output switch, the working directory
 * and resource limits belong to the whole process, so they are changed only in the bodies given to
 * EXPECT_CHILD_PASSES, which report through the ChildChecks object they receive.
 */
#include "ConfigIntValue.h"
#include "ConfigPasswordValue.h"
#include "ConfigStringValue.h"
#include "ConfigTestHelpers.h"
#include "ConfigUShortValue.h"
#include "KivLogger.h"
#include "TestSupport.h"

#include <Poco/File.h>
#include <Poco/Util/XMLConfiguration.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace kiv;
using config_test::Layer;
using tessel_test::LogCapture;
using tessel_test::TempDir;

namespace {

// A file that can't be opened gives an empty string, the same as an empty file, so a comparison
// with non-empty text also proves that the file exists.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the content but keeps the mode of a file that already exists. Errors aren't reported,
// so a caller that depends on the content has to read it back.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Returns 0 when stat fails, so a comparison with 0600 also fails for a missing file. The mask
// keeps the set-id and sticky bits, which would therefore show up as a difference too.
unsigned int modeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Uses lstat, so a symbolic link counts as existing even when its target doesn't.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Hands the same pointer back so that setString can follow in one expression. As the expected
// texts below show, in normal mode an unchanged value is written live at level 0, as a comment at
// level 1 and not at all from level 2 up, while a changed level 2 value is written live.
template <typename T>
T* registered(T* entry, int level)
{
    entry->registerValue(level, true, false, nullptr);
    return entry;
}

} // namespace

// The four values cover the normal-mode cases together: Port and SampleRate differ from their
// defaults and are live, LogFileNumber is an unchanged level 1 value and becomes a comment, and
// verificationDepth is an unchanged level 2 value, so not even its openSSL section appears. Within
// Server the plain values come before the Audio section, although "Audio" sorts before both of
// them.
TEST(ConfigWriter, TheElevenLineExample)
{
    TempDir temp;
    const std::string path = temp.file("tessel-desk.xml");
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        config_test::layered();
        registered(new ConfigUShortValue("Server.Port", 80, 0, 65536, 2, 0), 2)->setString("8443");
        registered(new ConfigIntValue("Server.LogFileNumber", 4, 1, 32, 6, 0), 1);
        registered(new ConfigIntValue("Server.Audio.Output.SampleRate", 48000, -42, -42, 2, 0), 2)->setString("44100");
        registered(new ConfigIntValue("openSSL.server.verificationDepth", 9, -42, -42, 0, 0), 2);
        std::string error;
        CHILD_TRUE(checks, KivBaseConfig::writeConfigFile(path, false, error));
        CHILD_EQ(checks, error, "");
        CHILD_EQ(checks, readFile(path),
                 std::string("<config>\n"
                             "  <Server>\n"
                             "    <!-- <LogFileNumber>4</LogFileNumber> -->\n"
                             "    <Port>8443</Port>\n"
                             "    <Audio>\n"
                             "      <Output>\n"
                             "        <SampleRate>44100</SampleRate>\n"
                             "      </Output>\n"
                             "    </Audio>\n"
                             "  </Server>\n"
                             "</config>\n"));
        // Only the owner may read or write the file. The count of one shows that neither a backup,
        // which the false argument turns off, nor a temporary file stays beside it.
        CHILD_EQ(checks, modeOf(path), 0600u);
        CHILD_EQ(checks, config_test::filesIn(temp.path()), 1);
    });
}

TEST(ConfigWriter, WriteLevelsInNormalAndFullMode)
{
    TempDir temp;
    const std::string path = temp.file("levels.xml");
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        config_test::layered();
        std::string error;
        // An unchanged level 2 value on its own must not open the Server and Levels sections, so
        // the file is just the empty root element.
        registered(new ConfigIntValue("Server.Levels.Two", 2, -42, -42, 0, 0), 2);
        CHILD_TRUE(checks, KivBaseConfig::writeConfigFile(path, false, error));
        CHILD_EQ(checks, readFile(path), std::string("<config>\n</config>\n"));

        // Registered as Zero, One, Three, Four but written in name order, so One comes before
        // Zero. Two, Three and Four are at their defaults and stay out in normal mode.
        registered(new ConfigIntValue("Server.Levels.Zero", 0, -42, -42, 0, 0), 0);
        auto* one = registered(new ConfigIntValue("Server.Levels.One", 1, -42, -42, 0, 0), 1);
        registered(new ConfigIntValue("Server.Levels.Three", 3, -42, -42, 0, 0), 3);
        registered(new ConfigStringValue("Server.Levels.Four", "four", {}, 0, 0), 4);
        CHILD_TRUE(checks, KivBaseConfig::writeConfigFile(path, false, error));
        CHILD_EQ(checks, readFile(path),
                 std::string("<config>\n"
                             "  <Server>\n"
                             "    <Levels>\n"
                             "      <!-- <One>1</One> -->\n"
                             "      <Zero>0</Zero>\n"
                             "    </Levels>\n"
                             "  </Server>\n"
                             "</config>\n"));
        // Changing 1 to 11 turns the commented line for One into a live element. Full mode then
        // adds the unchanged values of levels 2 to 4 as comments, with an extra heading line above
        // the level 4 one. Nothing in this body switches full mode off again, so the normal-mode
        // checks have to come first.
        one->setString("11");
        KivBaseConfig::setWriteFullConfig();
        CHILD_TRUE(checks, KivBaseConfig::writeConfigFile(path, false, error));
        CHILD_EQ(checks, readFile(path),
                 std::string("<config>\n"
                             "  <Server>\n"
                             "    <Levels>\n"
                             "      <!-- Used only internally/for testing: -->\n"
                             "      <!-- <Four>four</Four> -->\n"
                             "      <One>11</One>\n"
                             "      <!-- <Three>3</Three> -->\n"
                             "      <!-- <Two>2</Two> -->\n"
                             "      <Zero>0</Zero>\n"
                             "    </Levels>\n"
                             "  </Server>\n"
                             "</config>\n"));
    });
}

// testConfigLevel tells whether a section has anything to write. In these calls its second
// argument equals the number of dotted parts in the name: 1 for "Server", 2 for "Server.Internal".
TEST(ConfigWriter, LevelFourAloneOpensNoSection)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        registered(new ConfigStringValue("Server.Internal.Only", "x", {}, 0, 0), 4);
        KivBaseConfig::setWriteFullConfig();
        // Even in full mode a level 4 value can't open its section by itself. The level 2 value
        // registered next can, and it opens the parent section Server as well.
        CHILD_FALSE(checks, KivBaseConfig::testConfigLevel("Server.Internal", 2));
        registered(new ConfigStringValue("Server.Internal.Other", "y", {}, 0, 0), 2);
        CHILD_TRUE(checks, KivBaseConfig::testConfigLevel("Server.Internal", 2));
        CHILD_TRUE(checks, KivBaseConfig::testConfigLevel("Server", 1));
    });
}

// Two rules of the layout meet here. Names beginning with "Enabled" lead their section, and the
// others follow in byte order, where upper case comes before lower case: Alpha, Zeta, beta. A
// credential that is "not-set" is written as a comment with no text, so the placeholder never
// reaches the file.
TEST(ConfigWriter, EnabledKeysComeFirstAndCredentialsAreEmptyComments)
{
    TempDir temp;
    const std::string path = temp.file("order.xml");
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        config_test::layered();
        // The keys are registered out of order, so the sequence in the file can't simply be the
        // order of registration.
        for (const char* key : {"Server.Audio.beta", "Server.Audio.EnabledB", "Server.Audio.Zeta",
                                "Server.Audio.Enabled", "Server.Audio.Alpha"})
            registered(new ConfigIntValue(key, 0, -42, -42, 0, 0), 0);
        registered(new ConfigStringValue("Server.Auth.Username", "not-set", {}, 1, 0), 1);
        // This password differs from its empty default, yet "not-set" still counts as no value and
        // gives an empty comment. The broker's user name below is a real value and is written
        // live.
        registered(new ConfigPasswordValue("Server.Auth.ShadowPassword", "", 1, 0), 2)->setString("not-set");
        registered(new ConfigStringValue("Server.Broker.Username", "", {}, 1, 0), 2)->setString("admin");
        std::string error;
        CHILD_TRUE(checks, KivBaseConfig::writeConfigFile(path, false, error));
        CHILD_EQ(checks, readFile(path),
                 std::string("<config>\n"
                             "  <Server>\n"
                             "    <Audio>\n"
                             "      <EnabledB>0</EnabledB>\n"
                             "      <Enabled>0</Enabled>\n"
                             "      <Alpha>0</Alpha>\n"
                             "      <Zeta>0</Zeta>\n"
                             "      <beta>0</beta>\n"
                             "    </Audio>\n"
                             "    <Auth>\n"
                             "      <!-- <ShadowPassword></ShadowPassword> -->\n"
                             "      <!-- <Username></Username> -->\n"
                             "    </Auth>\n"
                             "    <Broker>\n"
                             "      <Username>admin</Username>\n"
                             "    </Broker>\n"
                             "  </Server>\n"
                             "</config>\n"));
    });
}

TEST(ConfigWriter, EscapedValuesReadBackAndInjectNothing)
{
    TempDir temp;
    const std::string path = temp.file("escape.xml");
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        config_test::layered();
        // Written raw, this text would close Name and add an Enabled element beside it. The
        // trailing "&amp;" checks that the ampersand itself is escaped: left alone, it would read
        // back as a plain "&" and the comparison below would fail.
        const std::string hostile = "x</Name><Enabled>false</Enabled><Name>&amp;";
        registered(new ConfigStringValue("Server.Escape.Name", "", {}, 0, 0), 2)->setString(hostile);
        std::string error;
        CHILD_TRUE(checks, KivBaseConfig::writeConfigFile(path, false, error));
        // Reading with Poco's own parser tests the meaning of the file rather than its spelling.
        // The AutoPtr takes over the initial reference of the new object and releases it at the
        // end of the body.
        Poco::AutoPtr<Poco::Util::XMLConfiguration> back(new Poco::Util::XMLConfiguration(path));
        CHILD_EQ(checks, back->getString("Server.Escape.Name"), hostile);
        CHILD_FALSE(checks, back->has("Server.Escape.Enabled"));
    });
}

TEST(ConfigWriter, BackupsAreNumberedKeptOnlyWhenDifferentAnd0600)
{
    TempDir temp;
    const std::string path = temp.file("backup.xml");
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        config_test::layered();
        auto* value = registered(new ConfigIntValue("Server.Backup.Value", 0, -42, -42, 0, 0), 1);
        std::string error;
        // Starts with some text so that the check below can tell a cleared output from an
        // untouched one. With no file to back up, the call returns false and empties the string.
        std::string backup = "unchanged";
        CHILD_FALSE(checks, KivBaseConfig::backupExistingConfig(path, backup));
        CHILD_EQ(checks, backup, "");
        CHILD_TRUE(checks, KivBaseConfig::writeConfigFile(path, true, error));
        CHILD_EQ(checks, config_test::filesIn(temp.path()), 1);
        const std::string first = readFile(path);

        // The second save writes the same text as the first, so its backup would equal the new
        // file and isn't kept. The folder still holds one file.
        CHILD_TRUE(checks, KivBaseConfig::writeConfigFile(path, true, error));
        CHILD_FALSE(checks, exists(path + ".1"));
        CHILD_EQ(checks, config_test::filesIn(temp.path()), 1);

        // Now old and new text differ, so the previous file survives as ".1", and the backup gets
        // the same owner-only mode as the configuration.
        value->setString("5");
        CHILD_TRUE(checks, KivBaseConfig::writeConfigFile(path, true, error));
        CHILD_TRUE(checks, exists(path + ".1"));
        CHILD_EQ(checks, readFile(path + ".1"), first);
        CHILD_EQ(checks, modeOf(path + ".1"), 0600u);
        CHILD_EQ(checks, modeOf(path), 0600u);

        value->setString("6");
        // setString changes only the value in memory, so the file read here still holds 5. The
        // next save finds ".1" taken and puts this text in ".2"; the lowest number is the oldest
        // backup.
        const std::string second = readFile(path);
        CHILD_TRUE(checks, KivBaseConfig::writeConfigFile(path, true, error));
        CHILD_EQ(checks, readFile(path + ".2"), second);
        // compareBackupConfig returns true for equal content. The second call compares the file
        // holding 6 with the backup from before any change.
        CHILD_TRUE(checks, KivBaseConfig::compareBackupConfig(path + ".1", path + ".1"));
        CHILD_FALSE(checks, KivBaseConfig::compareBackupConfig(path, path + ".1"));
    });
}

TEST(ConfigWriter, SavesAtTheSameTimeKeepTheBackupOfTheOldFile)
{
    TempDir temp;
    const std::string path = temp.file("busy.xml");
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        config_test::layered();
        registered(new ConfigIntValue("Server.Busy.Value", 0, -42, -42, 0, 0), 1);
        // Captures the log so that the checks after the loop can see whether one saver failed to
        // open or delete a backup because another had interfered with it.
        LogCapture capture("information");
        constexpr int kSavers = 8;
        // The outcome depends on how the threads interleave, so the race is run twenty times.
        for (int round = 0; round < 20; ++round)
        {
            // The round number makes each old file unique, so a backup left by an earlier round
            // can't pass for this one.
            const std::string old = "<config><!-- round " + std::to_string(round) + " --></config>\n";
            writeFile(path, old);
            std::atomic<int> ready{0};
            std::atomic<int> failed{0};
            std::vector<std::thread> savers;
            for (int i = 0; i < kSavers; ++i)
                savers.emplace_back([&] {
                    // Each thread counts itself in and then waits until all eight have arrived, so
                    // the saves start as close together as possible instead of one after another
                    // as the threads are created.
                    ++ready;
                    while (ready.load() < kSavers)
                        std::this_thread::yield();
                    // Each thread needs its own string, because writeConfigFile fills it in and a
                    // shared one would be written from several threads at once.
                    std::string error;
                    if (!KivBaseConfig::writeConfigFile(path, true, error))
                        ++failed;
                });
            // The threads use the two counters by reference, so they must have ended before the
            // counters are read and go out of scope.
            for (std::thread& saver : savers)
                saver.join();
            CHILD_EQ(checks, failed.load(), 0);
            // The first save backs up the old file and keeps it; every later
            // one finds its copy equal to what it wrote and removes it.
            CHILD_EQ(checks, readFile(path + ".1"), old);
            // Exactly the configuration and its ".1" remain. Removing ".1" afterwards lets the
            // next round use that number again.
            CHILD_EQ(checks, config_test::filesIn(temp.path()), 2);
            std::remove((path + ".1").c_str());
        }
        CHILD_FALSE(checks, capture.channel().contains("Can't delete backup"));
        CHILD_FALSE(checks, capture.channel().contains("Can't open backup"));
    });
}

TEST(ConfigWriter, WithAllBackupsTakenTheLastIsOverwritten)
{
    TempDir temp;
    const std::string path = temp.file("full.xml");
    // Occupies every backup number from 1 to 999. The last one is then given mode 0644, so the
    // 0600 found later shows that overwriting a backup also tightens its mode.
    for (int n = 1; n <= 999; ++n)
        writeFile(path + "." + std::to_string(n), "old " + std::to_string(n));
    ::chmod((path + ".999").c_str(), 0644);
    // This text has no Server section, while the save writes one for the level 0 value. The two
    // differ, so the backup isn't dropped as a duplicate.
    writeFile(path, "<config>\n</config>\n");
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        config_test::layered();
        registered(new ConfigIntValue("Server.Full.Value", 0, -42, -42, 0, 0), 0);
        std::string error;
        CHILD_TRUE(checks, KivBaseConfig::writeConfigFile(path, true, error));
        CHILD_EQ(checks, readFile(path + ".999"), std::string("<config>\n</config>\n"));
        CHILD_EQ(checks, modeOf(path + ".999"), 0600u);
        // The neighbour keeps its text: older backups aren't shifted down to make room, only
        // number 999 is replaced.
        CHILD_EQ(checks, readFile(path + ".998"), std::string("old 998"));
    });
}

TEST(ConfigWriter, UnwritableTargetIsReported)
{
    TempDir temp;
    // The folder "missing-folder" isn't created here, so the file can't be opened, and
    // writeConfigFile doesn't create it either.
    const std::string path = temp.file("missing-folder/x.xml");
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        config_test::layered();
        LogCapture capture("trace");
        std::string error;
        CHILD_FALSE(checks, KivBaseConfig::writeConfigFile(path, true, error));
        CHILD_EQ(checks, error, "Can't open configuration file '" + path + "' for writing");
        // The attempt is logged even though it fails, and the text returned in error is found in
        // the log as well.
        CHILD_TRUE(checks, capture.channel().contains("Writing config file '" + path + "'"));
        CHILD_TRUE(checks, capture.channel().contains(error));
    });
}

namespace {

// Writes over an old configuration of about 6 KB where the room runs out
// (a full file system, or a file size limit of 4 KB when limitFileSize): the
// write fails, the old file stays as it was, and no temporary file, backup
// or part of one is left beside it.
void expectRunOutOfRoomLeavesTheOldConfiguration(const std::string& folder, bool limitFileSize)
{
    const std::string path = folder + "/tessel-desk.xml";
    const std::string old = "<config>\n  <!-- " + std::string(6000, 'o') + " -->\n</config>\n";
    writeFile(path, old);
    // The old text has 6031 bytes and must really be on disk before the save is tried; otherwise
    // the later comparisons would say nothing about keeping it.
    ASSERT_EQ(readFile(path), old);
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        config_test::layered();
        // The new text of 64 KB is far larger than both the 8 KB file system and the 4 KB limit,
        // so the write can't succeed in either case.
        registered(new ConfigStringValue("Server.Room.Text", "", {}, 0, 0), 1)->setString(std::string(65536, 'n'));
        // Going past the file size limit raises SIGXFSZ, which ends the process by default. When
        // it is ignored, write fails with EFBIG instead, and the save can report an error.
        if (limitFileSize)
        {
            ::signal(SIGXFSZ, SIG_IGN);
            // Soft and hard limit are both 4096, so the process can't write a complete copy of the
            // 6031-byte old file either. The old file itself isn't affected, as the limit applies
            // only to writing.
            struct rlimit limit = {4096, 4096};
            CHILD_EQ(checks, ::setrlimit(RLIMIT_FSIZE, &limit), 0);
        }
        std::string error;
        CHILD_FALSE(checks, KivBaseConfig::writeConfigFile(path, true, error));
        // Running out of room gives the same message as a file that can't be opened.
        CHILD_EQ(checks, error, "Can't open configuration file '" + path + "' for writing");
        CHILD_EQ(checks, readFile(path), old);
        CHILD_EQ(checks, config_test::filesIn(folder), 1);
        CHILD_FALSE(checks, exists(path + ".1"));
    });
    // Looks once more from outside the child body, after everything it set up has ended.
    EXPECT_EQ(readFile(path), old);
    EXPECT_EQ(config_test::filesIn(folder), 1);
}

} // namespace

TEST(ConfigWriter, AFullFileSystemKeepsTheOldConfigurationAndLeavesNothingPartial)
{
    if (::geteuid() != 0)
        TESSEL_SKIP("mounting a small tmpfs needs root");
    TempDir temp;
    const std::string small = temp.path() + "/small";
    ASSERT_EQ(0, ::mkdir(small.c_str(), 0700));
    // Being root isn't always enough, for example in a container without the right to mount, so a
    // failed mount skips the test too. With 4 KB pages the old file takes two pages, which is all
    // of the 8 KB, and nothing is left for a temporary file or a backup.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8k") != 0)
        TESSEL_SKIP(std::string("mount of a tmpfs failed: ") + std::strerror(errno));
    expectRunOutOfRoomLeavesTheOldConfiguration(small, false);
    ::umount(small.c_str());
}

TEST(ConfigWriter, AFileSizeLimitKeepsTheOldConfigurationAndLeavesNothingPartial)
{
    TempDir temp;
    // Needs no special rights, so this case also runs where the tmpfs test is skipped. The folder
    // must hold nothing else, because the helper expects to count exactly one file.
    expectRunOutOfRoomLeavesTheOldConfiguration(temp.path(), true);
}

TEST(ConfigWriter, DefaultAndAppDataPaths)
{
    TempDir temp;
    // The trailing slash matters: the expected name is the folder, the base name and ".xml" simply
    // joined together.
    const std::string folder = temp.path() + "/";
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        Layer names = Layer::properties({{"application.configDir", folder}, {"application.baseName", "tessel-desk"}});
        std::string error;
        // An empty path selects the default file, built from application.configDir and
        // application.baseName.
        CHILD_TRUE(checks, KivBaseConfig::writeConfigFile("", false, error));
        CHILD_TRUE(checks, exists(folder + "tessel-desk.xml"));
        CHILD_EQ(checks, chdir(folder.c_str()), 0);
        Poco::File(folder + "AppData").createDirectories();
        // For a path inside this AppData folder the call reports success, yet no file appears
        // under the given name. A true result therefore doesn't prove that the file is at the path
        // passed in.
        CHILD_TRUE(checks, KivBaseConfig::writeConfigFile(folder + "AppData/x.xml", false, error));
        CHILD_FALSE(checks, exists(folder + "AppData/x.xml"));
    });
}

TEST(ConfigWriter, InstallationValidatorListing)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        registered(new ConfigIntValue("Server.List.Zero", 0, -42, -42, 0, 0), 0);
        registered(new ConfigIntValue("Server.List.Deep.Value", 1, -42, -42, 0, 0), 2)->setString("7");
        registered(new ConfigIntValue("Server.List.AtDefault", 1, -42, -42, 0, 0), 2);
        registered(new ConfigStringValue("Server.Auth.Username", "admin", {}, 1, 0), 0);
        registered(new ConfigStringValue("Server.TesselAuth.Url", "https://x", {}, 1, 0), 0);
        registered(new ConfigStringValue("openSSL.server.cipherList", "ALL", {}, 1, 0), 0);
        std::vector<std::string> listed;
        std::string key;
        std::string value;
        // The index runs from 0 and the first false ends the listing. Key and value are filled in
        // by the call, so they are used only after it returned true.
        for (int index = 0; KivBaseConfig::m_baseConfig.load()->getConfigFileEntry(index, key, value); ++index)
            listed.push_back(key + "=" + value);
        std::string joined;
        for (const std::string& item : listed)
            joined += item + ";";
        // Joining the items checks number, order and content at once. AtDefault is missing because
        // it is an unchanged level 2 value; the Server.Auth, Server.TesselAuth and openSSL entries
        // are missing although their level is 0, so the listing leaves those sections out.
        CHILD_EQ(checks, joined, std::string("Server.List.Zero=0;Server.List.Deep.Value=7;"));
    });
}

// The file is read back as the start reads it before it replaces the old one:
// a value it would not carry as written keeps the old file, and says why.
TEST(ConfigWriter, AFileThatWouldNotReadBackKeepsTheOldOne)
{
    TempDir temp;
    const std::string path = temp.file("readback.xml");
    EXPECT_CHILD_PASSES([&](config_test::ChildChecks& checks) {
        config_test::layered();
        auto* text = registered(new ConfigStringValue("Server.ReadBack.Text", "", {}, 0, 0), 2);
        auto* secret = registered(new ConfigPasswordValue("Server.ReadBack.Secret", "", 0, 0), 2);
        text->setString("kept");
        std::string error;
        CHILD_TRUE(checks, KivBaseConfig::writeConfigFile(path, true, error));
        const std::string old = readFile(path);
        // The reason holds only the beginning of the expected message, because the text after "("
        // is the detail of the read error. For the password the message names the key but doesn't
        // show the value.
        struct Row
        {
            ConfigStringValue* entry;
            std::string value;
            std::string reason;
        };
        const std::string kept = "The configuration file '" + path + "' was kept as it was: as written, ";
        // Set past the change path's own check, as a value given on the
        // command line would be.
        const std::vector<Row> rows = {
            {text, std::string("a\x01") + "b", "it would not be readable ("},
            {text, "a\xff", "it would not be readable ("},
            {text, "   ", "'Server.ReadBack.Text' would read back as '' instead of '   '"},
            {secret, " \t ", "'Server.ReadBack.Secret' would read back as another value"},
        };
        for (const Row& row : rows)
        {
            // The rows fail for different reasons: 0x01 isn't allowed in XML 1.0, 0xff can't occur
            // in UTF-8, and text of blanks alone is lost on reading. The first literal is split
            // because "\x01b" would be read as the single character 0x1b.
            row.entry->setString(row.value);
            error.clear();
            CHILD_FALSE(checks, KivBaseConfig::writeConfigFile(path, true, error));
            CHILD_EQ(checks, error.compare(0, kept.size() + row.reason.size(), kept + row.reason), 0);
            CHILD_EQ(checks, readFile(path), old);
            // Backups are switched on, so the count of one also shows that a refused save leaves
            // no ".1" behind.
            CHILD_EQ(checks, config_test::filesIn(temp.path()), 1);
            // Clears the value so that the next row can fail only because of its own. Otherwise
            // the blanks left in Text could be reported in place of the password.
            row.entry->setString("");
        }
        // A carriage return is written as a reference, which the reader keeps.
        text->setString("one\r\ntwo\rthree");
        CHILD_TRUE(checks, KivBaseConfig::writeConfigFile(path, true, error));
        // Only the carriage returns become references, while the line feed stays as it is. A raw
        // carriage return would be lost, since an XML parser turns both "\r\n" and a lone "\r"
        // into "\n".
        CHILD_TRUE(checks, readFile(path).find("one&#13;\ntwo&#13;three") != std::string::npos);
        Poco::AutoPtr<Poco::Util::XMLConfiguration> back(new Poco::Util::XMLConfiguration(path));
        // getRawString returns the stored text without expanding "${...}" references.
        CHILD_EQ(checks, back->getRawString("Server.ReadBack.Text"), "one\r\ntwo\rthree");
    });
}
