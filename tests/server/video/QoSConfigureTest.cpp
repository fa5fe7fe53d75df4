// The start-up configuration of the quality-of-service settings: the notices
// for changed values, the quality and frame-rate corrections, the registration
// marks and the increase-matrix log, driven through the configuration file's
// values as a starting server reads them.

#include "KivBaseConfig.h"
#include "KivServerGlobals.h"
#include "QoS.h"
#include "TestSupport.h"
#include "VideoTestSupport.h"

#include <Poco/Message.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using kiv::ConfigEntry;
using kiv::QoS;

namespace {

// Every entry these tests read or set: marked unloaded around each test so
// that the next read takes the configuration's value again, whatever an
// earlier test in the same process left in memory.
std::vector<ConfigEntry*> touchedEntries()
{
    // A test that sets a key whose entry is not listed here may still see the value an earlier
    // test loaded, so a new key under test needs its entry added. The pointers go to static
    // entries, so the list can be built afresh on each call.
    return {&QoS::g_qosAllowAutoThrottle,
            &QoS::g_qosEnabled,
            &QoS::g_qosClientPollInterval,
            &QoS::g_qosMaxFrameBacklogFactor,
            &QoS::m_minQoSQuality,
            &QoS::m_maxQoSQuality,
            &QoS::m_defaultQuality,
            &QoS::m_crfH264VisuallyLossless,
            &QoS::m_startFrameRateH264,
            &QoS::m_minFrameRateH264,
            &QoS::m_maxFrameRateH264,
            &QoS::m_startFrameRateH264YUV444,
            &QoS::m_minFrameRateH264YUV444,
            &QoS::m_maxFrameRateH264YUV444,
            &QoS::m_startFrameRateH264TrulyLossless,
            &QoS::m_minFrameRateH264TrulyLossless,
            &QoS::m_maxFrameRateH264TrulyLossless,
            &QoS::m_startFrameRateH264VisuallyLossless,
            &QoS::m_minFrameRateH264VisuallyLossless,
            &QoS::m_maxFrameRateH264VisuallyLossless,
            &QoS::m_frameRateIncreaseValueNativeClient1,
            &QoS::m_frameRateIncreaseValueNativeClient2,
            &QoS::m_frameRateIncreaseValueNativeClient3,
            &QoS::m_frameRateIncreaseFrameRateWebClient11,
            &QoS::m_frameRateIncreaseFrameRateWebClient21,
            &kiv::s_sConfigVideoSourceType};
}

// A test calls setKey as often as it needs, then configure(), then compares the entries' values
// and the captured log lines. The keys have to be in place first, because an entry that has
// already been read keeps its value until forget() marks it unloaded.
class QoSConfigure : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The layer is looked up by its label and stays in the shared configuration after a test,
        // so it is added once per process. Poco searches layers from the lowest priority number
        // upwards, so -1000 lets this layer's values win over layers with higher numbers.
        Poco::Util::LayeredConfiguration& config = tessel_test::videoConfiguration();
        // The configuration file's layers are read-only: a writable layer on top.
        if (config.find("qos-test") == nullptr)
            config.add(new Poco::Util::MapConfiguration, "qos-test", -1000, true);
        // Entries may have been read before this test began; unloading them here makes the first
        // read in the test see the test's own keys.
        forget();
    }
    void TearDown() override
    {
        Poco::Util::LayeredConfiguration& config = tessel_test::videoConfiguration();
        // The layer outlives the test, so each stored key has to be taken out again or the next
        // test would inherit it. Removing a key that is already gone does nothing, which allows
        // TearDown to run twice on the same list.
        for (const std::string& key : m_keys)
            config.remove(key);
        // Runs after the keys are removed, so that a later read falls back to the remaining layers
        // instead of keeping this test's value.
        forget();
    }

    /// Puts a value into the configuration as the file's OS-neutral entry.
    void setKey(const std::string& key, const std::string& value)
    {
        // For example, "Server.Video.Quality" is stored as "Server.Video.Quality[@OS=]". The
        // suffixed name is also what m_keys has to remember, since the plain name would not match
        // at removal.
        const std::string stored = key + "[@OS=]";
        tessel_test::videoConfiguration().setString(stored, value);
        m_keys.push_back(stored);
    }

    /// Runs the start-up step with the log captured at trace level.
    void configure()
    {
        // The capture does not begin here: m_log is a member of the fixture, so it has been
        // recording since before SetUp.
        QoS::configureInstance();
    }

    // Matches one priority exactly, not that priority and above, and keeps the lines in the order
    // they were logged.
    std::vector<std::string> linesAt(int priority) const
    {
        std::vector<std::string> found;
        for (const tessel_test::CapturedLine& line : m_log.channel().lines())
            if (line.priority == priority)
                found.push_back(line.text);
        return found;
    }
    // Compares the whole text, so double spaces and column padding in the expected messages count.
    bool hasLine(int priority, const std::string& text) const
    {
        for (const std::string& line : linesAt(priority))
            if (line == text)
                return true;
        return false;
    }
    /// The warnings that contain part are exactly the expected one, or none
    /// when expected is null.
    void expectWarnings(const std::string& part, const char* expected) const
    {
        // Comparing whole lists catches a repeated or additional warning as well as a missing one.
        // Warnings that do not contain part are left out and cannot fail the check.
        std::vector<std::string> found;
        for (const std::string& line : linesAt(Poco::Message::PRIO_WARNING))
            if (line.find(part) != std::string::npos)
                found.push_back(line);
        const std::vector<std::string> wanted =
            expected != nullptr ? std::vector<std::string>{expected} : std::vector<std::string>{};
        EXPECT_EQ(found, wanted);
    }
    // Looks at every priority, which makes it the stricter choice for asserting that something was
    // not logged at all.
    bool anyLineContains(const std::string& part) const
    {
        for (const tessel_test::CapturedLine& line : m_log.channel().lines())
            if (line.text.find(part) != std::string::npos)
                return true;
        return false;
    }

    // Trace level keeps the debug lines that the matrix tests look for. It is mutable so that the
    // const helpers above can reach the channel.
    mutable tessel_test::LogCapture m_log{"trace"};

private:
    // Resets the loaded flag and nothing else; the old value stays in memory until the entry is
    // next read.
    static void forget()
    {
        for (ConfigEntry* entry : touchedEntries())
            entry->m_loaded = false;
    }

    std::vector<std::string> m_keys;
};

constexpr int kNotice = Poco::Message::PRIO_NOTICE;
constexpr int kWarning = Poco::Message::PRIO_WARNING;

TEST_F(QoSConfigure, DefaultQualityIsClampedBeforeTheLimitsAreSwapped)
{
    // The scale runs downwards: by default the minimum quality is 51 and the maximum is 1. A
    // minimum of 10 with a maximum of 40 is therefore the wrong way round and triggers the swap.
    setKey("Server.Video.MinQuality", "10");
    setKey("Server.Video.MaxQuality", "40");
    setKey("Server.Video.Quality", "18");
    configure();
    // 18 is above the (misordered) minimum 10, so it takes 10, which is below
    // the maximum 40, so it ends at 40; the limits are swapped afterwards.
    EXPECT_EQ(QoS::m_minQoSQuality.get(), 40);
    EXPECT_EQ(QoS::m_maxQoSQuality.get(), 10);
    EXPECT_EQ(QoS::m_defaultQuality.get(), 40);
    // The message quotes the limits as they were configured, before the swap.
    EXPECT_TRUE(hasLine(kWarning, "Min quality (10) must be less than Max quality (40).  Swapping values."));
}

TEST_F(QoSConfigure, QualityInsideTheLimitsStays)
{
    setKey("Server.Video.Quality", "30");
    configure();
    EXPECT_EQ(QoS::m_defaultQuality.get(), 30);
    EXPECT_EQ(QoS::m_minQoSQuality.get(), 51);
    EXPECT_EQ(QoS::m_maxQoSQuality.get(), 1);
    // This fragment would match the swap warning, which begins "Min quality (10)", so its absence
    // shows that 30, lying between 1 and 51, went through without that correction.
    EXPECT_FALSE(anyLineContains("quality ("));
}

// Each case spells out all three families, including those it does not touch, so a correction that
// spills over into another family fails. The untouched values are 24, 1, 30 for H.264, 18, 1, 30
// for 4:4:4 and 10, 1, 30 for visually lossless.
struct FrameRateCase
{
    const char* name;
    // Plain key names; setKey adds the suffix.
    std::vector<std::pair<std::string, std::string>> keys;
    // Expected start, minimum and maximum of the H.264, 4:4:4 and visually
    // lossless families after the start-up step.
    int h264[3];
    int yuv444[3];
    int visually[3];
    const char* warning; // nullptr: no frame-rate warning at all
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the struct's namespace.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const FrameRateCase& c, std::ostream* os)
{
    *os << c.name;
}

// WithParamInterface adds just the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from QoSConfigure.
class QoSFrameRateCheck : public QoSConfigure, public ::testing::WithParamInterface<FrameRateCase>
{
};

TEST_P(QoSFrameRateCheck, CorrectsEachFamilyOnItsOwn)
{
    const FrameRateCase& c = GetParam();
    for (const auto& key : c.keys)
        setKey(key.first, key.second);
    configure();
    EXPECT_EQ(QoS::m_startFrameRateH264.get(), c.h264[0]);
    EXPECT_EQ(QoS::m_minFrameRateH264.get(), c.h264[1]);
    EXPECT_EQ(QoS::m_maxFrameRateH264.get(), c.h264[2]);
    EXPECT_EQ(QoS::m_startFrameRateH264YUV444.get(), c.yuv444[0]);
    EXPECT_EQ(QoS::m_minFrameRateH264YUV444.get(), c.yuv444[1]);
    EXPECT_EQ(QoS::m_maxFrameRateH264YUV444.get(), c.yuv444[2]);
    EXPECT_EQ(QoS::m_startFrameRateH264VisuallyLossless.get(), c.visually[0]);
    EXPECT_EQ(QoS::m_minFrameRateH264VisuallyLossless.get(), c.visually[1]);
    EXPECT_EQ(QoS::m_maxFrameRateH264VisuallyLossless.get(), c.visually[2]);
    expectWarnings("FrameRate", c.warning);
}

// A start of 40 over a maximum of 30 becomes 30, and a minimum of 20 over a start of 15 becomes
// 15. A maximum of exactly 90 is still accepted, and the visually lossless start of 40 stays above
// its maximum of 30 without a warning. The names become part of the test names, so they may hold
// only letters, digits and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(
    QoSConfigure, QoSFrameRateCheck,
    ::testing::Values(
        FrameRateCase{"StartAboveMaxOf444",
                      {{"Server.Video.Encoding.H264YUV444.StartFrameRate", "40"}},
                      {24, 1, 30},
                      {30, 1, 30},
                      {10, 1, 30},
                      "Start H264 (lossless, yuv444) FrameRate (40) can't be greater than Max FrameRate. Setting "
                      "value to Max FrameRate (30)."},
        FrameRateCase{"MinAboveStartOfH264",
                      {{"Server.Video.Encoding.H264.MinFrameRate", "20"},
                       {"Server.Video.Encoding.H264.StartFrameRate", "15"}},
                      {15, 15, 30},
                      {18, 1, 30},
                      {10, 1, 30},
                      "Min H264 FrameRate (20) can't be greater than Start FrameRate.  Setting value to Start "
                      "FrameRate (15)."},
        FrameRateCase{"MaxOfExactly90WithTheStreamSource",
                      {{"Server.Video.Encoding.H264.MaxFrameRate", "90"}},
                      {24, 1, 90},
                      {18, 1, 30},
                      {10, 1, 30},
                      nullptr},
        FrameRateCase{"VisuallyLosslessIsNotChecked",
                      {{"Server.Video.Encoding.H264VisuallyLossless.StartFrameRate", "40"}},
                      {24, 1, 30},
                      {18, 1, 30},
                      {40, 1, 30},
                      nullptr}),
    [](const ::testing::TestParamInfo<FrameRateCase>& info) { return std::string(info.param.name); });

struct MaxCapCase
{
    const char* name;
    const char* source;
    // Whether the configuration also holds a maximum, here the acceptable value 80. With the
    // stream source this decides whether the correction is reported.
    bool keyInFile;
    // Null means that the value is still corrected, but silently.
    const char* warning;
};

void PrintTo(const MaxCapCase& c, std::ostream* os)
{
    *os << c.name;
}

class QoSMaxFrameRateCap : public QoSConfigure, public ::testing::WithParamInterface<MaxCapCase>
{
};

// A maximum above 90 cannot come from the file (its range refuses it) but can
// be in memory; the start-up step brings it down to 90 either way.
TEST_P(QoSMaxFrameRateCap, BringsTheMaximumDownTo90)
{
    const MaxCapCase& c = GetParam();
    setKey("Server.VideoSource", c.source);
    if (c.keyInFile)
        setKey("Server.Video.Encoding.H264.MaxFrameRate", "80");
    // Has to follow the keys and precede configure(): the 120 in memory is what the start-up step
    // must find. The warnings quote 120, not the 80 from the configuration.
    tessel_test::setVideoSetting(QoS::m_maxFrameRateH264, 120);
    configure();
    EXPECT_EQ(QoS::m_maxFrameRateH264.get(), 90);
    expectWarnings("Max H264 FrameRate", c.warning);
}

// The stream source warns when the key is present and is silent otherwise, and "auto" without the
// key behaves the same way. "quartz" warns even without the key, with a different text.
INSTANTIATE_TEST_SUITE_P(
    QoSConfigure, QoSMaxFrameRateCap,
    ::testing::Values(
        MaxCapCase{"StreamSourceWithTheKey", "stream", true,
                   "Max H264 FrameRate (120) is unsupported for stream videosource. Setting value to 90."},
        MaxCapCase{"StreamSourceWithoutTheKeyIsSilent", "stream", false, nullptr},
        MaxCapCase{"AutoDetectMeansTheStreamSource", "auto", false, nullptr},
        MaxCapCase{"OtherSourceAboveTheCeiling", "quartz", false,
                   "Max H264 FrameRate (120) is too high. Setting value to 90."}),
    [](const ::testing::TestParamInfo<MaxCapCase>& info) { return std::string(info.param.name); });

TEST_F(QoSConfigure, NoticesNameTheDefaultAndTheNewValue)
{
    // Every value differs from its default, for example 1000 against 2000 for the poll interval
    // and 12 against 20 for the CRF, since a value equal to the default gives no notice.
    setKey("Server.QoS.AutoThrottle.Enabled", "false");
    setKey("Server.QoS.Enabled", "false");
    setKey("Server.QoS.PollClientStatsInterval", "2000");
    setKey("Server.QoS.Internal.MaxBacklog", "4");
    setKey("Server.Video.Encoding.H264VisuallyLossless.CRF", "20");
    configure();
    EXPECT_TRUE(hasLine(kNotice, "Auto-Throttling disabled"));
    EXPECT_TRUE(hasLine(kNotice, "QoS Enabled = false"));
    EXPECT_TRUE(hasLine(kNotice, "Client Poll Interval changed: 1000 -> 2000"));
    EXPECT_TRUE(hasLine(kNotice, "Max backlog changed: 3.000000 -> 4.000000"));
    EXPECT_TRUE(hasLine(kNotice, "H264 VisuallyLossless crf value changed from 12 to 20"));
}

TEST_F(QoSConfigure, DefaultsAndRefusedValuesGiveNoNotice)
{
    // Out of the range 200..60000: the default stays and nothing is noticed.
    setKey("Server.QoS.PollClientStatsInterval", "100");
    // 12 is the default, so this covers a key that is present but changes nothing.
    setKey("Server.Video.Encoding.H264VisuallyLossless.CRF", "12");
    configure();
    EXPECT_EQ(QoS::g_qosClientPollInterval.get(), 1000);
    EXPECT_EQ(linesAt(kNotice), std::vector<std::string>{});
}

struct MarkCase
{
    const char* key;
    int writeLevel;
    bool restart;
    bool newSession;
};

TEST_F(QoSConfigure, RegistersWithWriteLevelsAndChangeMarks)
{
    configure();
    // Marks do not follow from the key's family: H264.MaxFrameRate has write level 1 and needs a
    // new session, while H264.StartFrameRate has level 2 and does not. A changed registration
    // needs its row changed here.
    const MarkCase cases[] = {
        {"Server.QoS.Enabled", 2, true, false},
        {"Server.QoS.AutoThrottle.Enabled", 2, false, true},
        {"Server.QoS.MaxBitRate", 2, false, false},
        {"Server.Video.Quality", 2, false, true},
        {"Server.Video.Encoding.H264.MaxFrameRate", 1, false, true},
        {"Server.Video.Encoding.H264.AvgBitRate", 1, false, true},
        {"Server.Video.Encoding.H264.MinBitRate", 2, false, true},
        {"Server.Video.Encoding.H264YUV444.MaxFrameRate", 2, false, true},
        {"Server.Video.Encoding.H264.StartFrameRate", 2, false, false},
        {"Server.Timeouts.ClientResponseInterval", 2, false, true},
        {"Server.Timeouts.ClientDeadInterval", 2, false, false},
        {"Server.QoS.Internal.InterFrameProcFactor", 2, false, false},
        {"Server.QoS.Internal.NativeClient.IncValue3", 2, false, true},
        {"Server.QoS.MaxBytesBuffered", 2, false, true},
    };
    for (const MarkCase& c : cases)
    {
        SCOPED_TRACE(c.key);
        ConfigEntry* entry = kiv::KivBaseConfig::getConfigEntry(c.key);
        // Ends the whole test at an unknown key, because the next lines dereference the entry; the
        // trace names the key.
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->m_writeLevel.load(), c.writeLevel);
        EXPECT_EQ(entry->m_needsRestart.load(), c.restart);
        EXPECT_EQ(entry->m_needsNewSession.load(), c.newSession);
    }
}

TEST_F(QoSConfigure, ChangedNativeMatrixIsLoggedWithItsOtherValuesKept)
{
    // One changed value is enough to have the native matrix logged, so the unchanged 12 and 6
    // appear beside the new 3. The web matrix is judged separately and stays out of the log.
    setKey("Server.QoS.Internal.NativeClient.IncValue1", "3");
    configure();
    EXPECT_EQ(QoS::m_frameRateIncreaseValueNativeClient1.get(), 3);
    EXPECT_EQ(QoS::m_frameRateIncreaseValueNativeClient2.get(), 12);
    EXPECT_EQ(QoS::m_frameRateIncreaseValueNativeClient3.get(), 6);
    const int debug = Poco::Message::PRIO_DEBUG;
    EXPECT_TRUE(hasLine(debug, "FR Impr. (NativeClient): 8294400     FR < 60 = 3"));
    EXPECT_TRUE(hasLine(debug, "FR Impr. (NativeClient): 8294400 60 < FR < 120  = 12"));
    EXPECT_TRUE(hasLine(debug, "FR Impr. (NativeClient): 8294400      120 < FR = 6"));
    EXPECT_TRUE(hasLine(debug, "FR Impr. (NativeClient): 33177600 30 < FR < 48  = 12"));
    EXPECT_FALSE(anyLineContains("FR Impr. (WebClient)"));
}

TEST_F(QoSConfigure, WebMatrixIsLoggedOnlyForChangesBeyondTheFirstRowBands)
{
    // The new value does take effect, yet a change to this entry alone logs neither matrix.
    setKey("Server.QoS.Internal.WebClient.IncFrameRate11", "30");
    configure();
    EXPECT_EQ(QoS::m_frameRateIncreaseFrameRateWebClient11.get(), 30);
    EXPECT_FALSE(anyLineContains("FR Impr."));

    // Starts a second round inside the same test: the first key is removed and the entries are
    // unloaded, so IncFrameRate11 no longer counts as changed. GoogleTest calls TearDown once more
    // at the end, which removes the second key.
    TearDown();
    SetUp();
    // The capture belongs to the fixture and spans both rounds, so it is emptied to make the
    // checks below speak for the second configure() alone.
    m_log.channel().clear();
    setKey("Server.QoS.Internal.WebClient.IncFrameRate21", "10");
    configure();
    // The 10 set above appears as the lower bound of the logged band.
    EXPECT_TRUE(hasLine(Poco::Message::PRIO_DEBUG, "FR Impr. (WebClient): 3686400 10 < FR < 24  = 6"));
    EXPECT_FALSE(anyLineContains("FR Impr. (NativeClient)"));
}

} // namespace
