/*
 * Checks the global settings as declared and the functions built on them: error latches for copy,
 * paste and notifications, the interval counter, cookie names, and the component lists that feed
 * the masks in KivLogger. Declared defaults, ranges and flags are read directly in the test
 * process. Tests that load, set or register the globals run in a child, because these objects live
 * as long as the process and a change would reach later tests.
 */
#include "ConfigTestHelpers.h"
#include "KivCommonGlobals.h"
#include "KivCompToken.h"
#include "KivLogger.h"
#include "KivServerGlobals.h"
#include "TestSupport.h"
#include "VideoSourceTypes.h"

using namespace kiv;
using config_test::Layer;
using tessel_test::LogCapture;

TEST(ConfigGlobals, DefaultsThatMatter)
{
    // Reading m_default instead of calling get() keeps the check on the declaration: nothing is
    // loaded from a configuration.
    EXPECT_EQ(s_iMaxCopySize.m_default.load(), 10 * 1024 * 1024);
    EXPECT_EQ(s_iMaxCopyBandwith.m_default.load(), 8192);
    EXPECT_EQ(s_iMaxFragmentSize.m_default.load(), 1400);
    EXPECT_EQ(s_usbDeviceTagsWithRemoteCursorList.defaultValueStr(), "Wacom,Huion,Xencelabs,XP-PEN,Intuos");
    EXPECT_EQ(s_maxDisplays.getRangeMin(), 1);
    EXPECT_EQ(s_maxDisplays.getRangeMax(), 32);
    EXPECT_EQ(s_iMinPasswordLength.m_default.load(), 6);
    EXPECT_EQ(s_authDefaultTimeout.m_flags, 6u);
    EXPECT_DOUBLE_EQ(s_iReceiveTimeout.m_default.load(), 4.0);
    EXPECT_EQ(s_iVideoSendTimeout.getRangeMax(), 120);
    EXPECT_EQ(s_serverMessageTimeout.getRangeMin(), -1);
    EXPECT_EQ(s_bUserNotificationsTimeout.m_default.load(), 4000);
    EXPECT_FALSE(s_logViewerEnabled.m_default.load());
    EXPECT_TRUE(s_usbConnectionsNotifySessionOwner.m_default.load());
    EXPECT_EQ(s_usbConnectionsNotifySessionOwner.m_flags, 1u);
    EXPECT_EQ(s_sAddress.m_flags, 6u);
    EXPECT_EQ(s_sAddress.m_componentMask, KIV_COMP_WEBSVR);
    EXPECT_EQ(s_bRestartOnError.m_componentMask, 0ull);
    EXPECT_EQ(g_sessionCookieName.defaultValueStr(), "SID");
    EXPECT_EQ(g_httpSessionCookieName.defaultValueStr(), "httpSID");
    EXPECT_EQ(s_kivCompDebugTags.m_key, "Server.Debug.ComponentsDebug");
    ConfigEnumValues sources = s_sConfigVideoSourceType.getEnumValues();
    ASSERT_TRUE(sources);
    // The comparison covers the order of the allowed values too, not just which ones there are.
    EXPECT_EQ(*sources, (std::list<std::string>{"stream", "quartz", "auto"}));
    EXPECT_FALSE(g_serverInfo.m_version.size());
    EXPECT_NE(g_serverInfo.m_time, 0);
}

TEST(ConfigGlobals, LibAvFolderFollowsTheAppRoot)
{
    EXPECT_NE(s_libAVDirectory.defaultValueStr().find("/Contents/MacOS"), std::string::npos);
    EXPECT_EQ(s_libAVDirectory.defaultValueStr().find(".app/Contents/MacOS/"), std::string::npos)
        << "no trailing slash, as declared";
}

TEST(ConfigGlobals, VideoSourceTypeAnswersAutoWithStream)
{
    EXPECT_EQ(VideoSourceTypes::AutoDetectString, "auto");
    EXPECT_EQ(VideoSourceTypes::StreamVideoSourceString, "stream");
    EXPECT_EQ(VideoSourceTypes::OSXQuartzVideoSourceString, "quartz");
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        CHILD_EQ(checks, getConfigVideoSourceType(), "stream");
        // Only "auto" is replaced in the answer, by "stream"; an explicit choice such as "quartz"
        // is returned as set.
        s_sConfigVideoSourceType.setString("quartz");
        CHILD_EQ(checks, getConfigVideoSourceType(), "quartz");
        s_sConfigVideoSourceType.setString("auto");
        CHILD_EQ(checks, getConfigVideoSourceType(), "stream");
    });
}

TEST(ConfigGlobals, ErrorLatchesReportChangesOnce)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        // The latches report at a level that a debug capture sees, and their lines are compared at
        // the end as one text.
        LogCapture capture("debug");
        pasteSetError(true);
        pasteSetError(true);
        // pasteEnabled combines the setting with the latch: an error makes it false while the
        // setting itself stays true, so clearing the error is enough to enable paste again.
        CHILD_FALSE(checks, pasteEnabled());
        CHILD_TRUE(checks, s_bPasteEnabled.get());
        pasteSetError(false);
        CHILD_TRUE(checks, pasteEnabled());
        // Clearing a latch that was not set writes nothing, so the first line about copying is the
        // one that disables it.
        copySetError(false);
        CHILD_TRUE(checks, copyEnabled());
        copySetError(true);
        CHILD_TRUE(checks, copyHasError());
        CHILD_FALSE(checks, copyEnabled());
        userNotificationsSetError(true);
        CHILD_TRUE(checks, userNotificationsHasError());
        CHILD_FALSE(checks, userNotificationsEnabled());
        std::string joined;
        for (const std::string& text : capture.channel().texts())
            joined += text + ";";
        // Six calls give four lines: the repeated paste error and the needless clearing of the
        // copy error are silent. The joined text fixes the order as well.
        CHILD_EQ(checks, joined, "Disabling paste;Enabling paste;Disabling copy;Disabling user notifications;");
    });
}

TEST(ConfigGlobals, IntervalCounter)
{
    // Only the difference is checked, because the counter belongs to the process and need not
    // start at 0 here.
    const uint64_t before = getGlobalIntervalCount();
    incrGlobalIntervalCount();
    incrGlobalIntervalCount();
    EXPECT_EQ(getGlobalIntervalCount(), before + 2);
}

TEST(ConfigGlobals, ComponentListChangeSetsTheTraceMask)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        registerGlobalVariables();
        // The second call shows that registering again does no harm: the checks below still find
        // the same entries and token list.
        registerGlobalVariables();
        ConfigEnumValues tokens = s_kivCompTraceTags.getEnumValues();
        CHILD_TRUE(checks, tokens && tokens->size() == KivCompToken::getConfigTokens().size());
        CHILD_TRUE(checks, tokens && tokens->front().empty());
        CHILD_TRUE(checks, KivBaseConfig::getConfigEntry("Server.Debug.ComponentsTrace") == &s_kivCompTraceTags);
        ConfigEntry* entry = KivBaseConfig::getConfigEntry("Server.Debug.ComponentsDebug");
        // The callback ties the setting to the logger: a new list is turned into a mask at once,
        // which is why no restart is needed.
        CHILD_TRUE(checks, entry != nullptr && entry->m_changeCallback.load() == &reregisterConfigValues);
        CHILD_FALSE(checks, entry != nullptr && entry->m_needsRestart.load());

        KivLogger::m_featureDebug = 0;
        std::string value = "COPY,PASTE";
        // Both flags start as true, so finding them false afterwards shows that the callback
        // itself cleared them.
        bool restart = true;
        bool newSession = true;
        // The key selects the mask: called for the trace list, the callback sets the trace mask
        // and leaves the debug mask at 0.
        CHILD_TRUE(checks, reregisterConfigValues("Server.Debug.ComponentsTrace", value, restart, newSession));
        CHILD_EQ(checks, KivLogger::m_featureTrace.load(), KIV_COMP_COPY | KIV_COMP_PASTE);
        CHILD_EQ(checks, KivLogger::m_featureDebug.load(), 0ull);
        CHILD_EQ(checks, s_kivCompDebugTags.value(), "");
        CHILD_FALSE(checks, restart);
        CHILD_FALSE(checks, newSession);

        std::string message;
        // This takes the full path by key: the value is stored in the entry, and the callback then
        // sets the debug mask from it.
        CHILD_TRUE(checks, KivBaseConfig::updateConfigValue("Server.Debug.ComponentsDebug", "VS", message, restart,
                                                            newSession));
        CHILD_EQ(checks, s_kivCompDebugTags.value(), "VS");
        CHILD_EQ(checks, KivLogger::m_featureDebug.load(), KIV_COMP_VS);
    });
}

TEST(ConfigGlobals, CookieNamesRegisterTheComponentListsOnce)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        config_test::layered();
        // The lists are not registered until the first getCookieName call, which does it as a side
        // effect. The cookie name setting itself stays out of the registry, as the last check
        // shows.
        CHILD_TRUE(checks, KivBaseConfig::getConfigEntry("Server.Debug.ComponentsTrace") == nullptr);
        CHILD_EQ(checks, getCookieName(true), "SID");
        CHILD_EQ(checks, getCookieName(false), "httpSID");
        CHILD_TRUE(checks, KivBaseConfig::getConfigEntry("Server.Debug.ComponentsTrace") != nullptr);
        CHILD_TRUE(checks, KivBaseConfig::getConfigEntry("Server.SessionCookieName") == nullptr);
    });
}

TEST(ConfigGlobals, ComponentSettingsAcceptTokenLists)
{
    EXPECT_CHILD_PASSES([](config_test::ChildChecks& checks) {
        // The layer has to be in place before registerGlobalVariables, because registering an
        // entry loads its value.
        auto layer = config_test::Layer::xml("<config><Server><Debug><ComponentsDebug> VS , QOS </ComponentsDebug>"
                                             "<ComponentsTrace>VS,NOPE</ComponentsTrace></Debug></Server></config>");
        registerGlobalVariables();
        // The text is kept as written, with its blanks; they are ignored only when the tokens are
        // matched.
        CHILD_EQ(checks, s_kivCompDebugTags.value(), " VS , QOS ");
        // An unknown token refuses the whole list.
        CHILD_EQ(checks, s_kivCompTraceTags.value(), "");

        std::string message;
        bool restart = false;
        bool newSession = false;
        CHILD_TRUE(checks, KivBaseConfig::updateConfigValue("Server.Debug.ComponentsTrace", "USRSVR,WEBSVR", message,
                                                            restart, newSession));
        CHILD_EQ(checks, KivLogger::m_featureTrace.load(), KIV_COMP_USRSVR | KIV_COMP_WEBSVR);
        // "usrsvr" differs from a known token only in case, yet it refuses the whole update, and
        // the trace mask keeps the bits of the list accepted before.
        CHILD_FALSE(checks, KivBaseConfig::updateConfigValue("Server.Debug.ComponentsTrace", "USRSVR,usrsvr", message,
                                                             restart, newSession));
        CHILD_EQ(checks, KivLogger::m_featureTrace.load(), KIV_COMP_USRSVR | KIV_COMP_WEBSVR);
    });
}
