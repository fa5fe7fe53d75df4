/*
 * Compares the constants of KvlCSCom with literal values, so that a changed number or text shows
 * up as a failed test. Integers are checked one by one and texts through a table, while pairs of
 * constants that share a text have a test of their own. The last test passes such a pair through
 * KivMessage to show what sharing means for the finished JSON.
 */
#include "KivMessage.h"
#include "KvlCSCom.h"

#include <gtest/gtest.h>

using namespace kiv;

TEST(ProtocolFields, IntegerConstants)
{
    EXPECT_EQ(KvlCSCom::KIV_NET_MAJOR, 4);
    EXPECT_EQ(KvlCSCom::KIV_NET_MINOR, 3);
    EXPECT_EQ(KvlCSCom::KIV_DATA_FORMAT_RAW, 0);
    EXPECT_EQ(KvlCSCom::KIV_DATA_FORMAT_BASE64, 1);
    // The four keyboard modifiers are separate bits and can be combined by OR: Ctrl with Shift is
    // 2 + 8 = 10.
    EXPECT_EQ(KvlCSCom::KIV_CLNT_KBM_ALT, 1);
    EXPECT_EQ(KvlCSCom::KIV_CLNT_KBM_CTRL, 2);
    EXPECT_EQ(KvlCSCom::KIV_CLNT_KBM_META, 4);
    EXPECT_EQ(KvlCSCom::KIV_CLNT_KBM_SHIFT, 8);
}

TEST(ProtocolFields, TextsThatMatter)
{
    struct Case
    {
        // A reference, so the table compares the constants themselves and makes no copies of them.
        const std::string& constant;
        const char* text;
    };
    const Case cases[] = {
        // The two members every message names.
        {KvlCSCom::KIV_MSG_TYPE, "type"},
        {KvlCSCom::KIV_MSG_SCREEN_ID, "session"},
        {KvlCSCom::KIV_NET_VERSION, "NetProtVer"},
        {KvlCSCom::KIV_CLNT_VERSION, "ClntVer"},
        // Misspelt identifiers stay as they are.
        {KvlCSCom::KIV_CLNT_KEY_KEY_UFT16, "KU16"},
        {KvlCSCom::KIV_CLNT_MOUSE_DLBCLICK, "dblclick"},
        {KvlCSCom::KIV_AUDIO_PARAM_SAMPLERATEDADJUST, "AudioSampleAdjust"},
        // "Svr" and "Srv" both occur.
        {KvlCSCom::KIV_SVR_AUDIO_STATUS, "SvrAudioStatus"},
        {KvlCSCom::KIV_SVR_AUDIO_STATUS_MSG, "SrvAudioMsg"},
        {KvlCSCom::KIV_SVR_STATE, "SrvState"},
        {KvlCSCom::KIV_SVR_PARAM_ALLOWED_USBDEVS, "SrvAllowedUSBDevs"},
        {KvlCSCom::KIV_SVR_VS_PARAM_WIDTH, "SrvVSWth"},
        {KvlCSCom::KIV_SVR_PARAM_SCREENS_X_OFFSET, "ScrXOffSet"},
        {KvlCSCom::KIV_MU_SVR_CONFIRM_INVITE_UUID, "InvSvrUUIDConf"},
        {KvlCSCom::KIV_SVR_CPY_ERR_TEXT, "SvrCpyErrorText"},
        {KvlCSCom::KIV_SVR_AUDIO_PAUSED, "AudioPaused"},
        {KvlCSCom::KIV_MSG_NONE, "None"},
        // Values of the member "Evt" and a cursor file name.
        {KvlCSCom::KIV_CLNT_KEY_DOWN, "keydown"},
        {KvlCSCom::KIV_CLNT_KEY_UP, "keyup"},
        {KvlCSCom::KIV_CLNT_MOUSE_UP, "mouseup"},
        {KvlCSCom::KIV_CLNT_MOUSE_WHEEL, "wheel"},
        {KvlCSCom::KIV_SVR_LOCALCURSOR_NULL, "null.cur"},
        // The longest text, and the download members of message 360.
        {KvlCSCom::KIV_NATIVE_CLIENT_FEATURES, "NativeClientFeatures"},
        {KvlCSCom::KIV_SVR_DWLD_FILENAME, "DWLDName"},
        {KvlCSCom::KIV_SVR_DWLD_FILESIZE, "DWLDSize"},
        {KvlCSCom::KIV_SVR_DWLD_KEY, "DWLDKey"},
        {KvlCSCom::KIV_SVR_DWLD_CLIPBOARD, "DWLDClpbrd"},
        {KvlCSCom::KIV_SVR_CLNT_PING_TS, "TS"},
        {KvlCSCom::KIV_HTTP_SERVERINFO_TIME, "SvrInfoStartTime"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.constant, c.text);
}

// Each pair has two identifiers but one text, so a change to one of the two alone would split a
// member name that both now share.
TEST(ProtocolFields, SharedTexts)
{
    EXPECT_EQ(KvlCSCom::KIV_CLNT_KEY_EVT, "Evt");
    EXPECT_EQ(KvlCSCom::KIV_CLNT_MOUSE_EVT, "Evt");
    EXPECT_EQ(KvlCSCom::KIV_CLNT_KEY_MOD, "Mods");
    EXPECT_EQ(KvlCSCom::KIV_CLNT_MOUSE_MOD, "Mods");
    EXPECT_EQ(KvlCSCom::KIV_SVR_PARAM_TUNNEL_PORT, "TunnelPort");
    EXPECT_EQ(KvlCSCom::KIV_TUN_PORT, "TunnelPort");
    EXPECT_EQ(KvlCSCom::KIV_SVR_PARAM_TUNNEL_SETUP_TYPE, "TunnelSetupType");
    EXPECT_EQ(KvlCSCom::KIV_TUN_TYPE, "TunnelSetupType");
}

// Both constants name the member TunnelPort, so the second addField replaces the first value: 5000
// is lost and 6000 remains. A message can therefore not carry both. The type 101 comes from the
// constructor argument, yet it is written after the port, so the text does not follow the order of
// the calls.
TEST(ProtocolFields, SharedTextGivesOneMemberLaterWins)
{
    KivMessage msg(KvlCSCom::SVR_SERVER_PARAM);
    msg.addField(KvlCSCom::KIV_SVR_PARAM_TUNNEL_PORT, 5000LL);
    msg.addField(KvlCSCom::KIV_TUN_PORT, 6000LL);
    EXPECT_EQ(msg.toString(), "{\"TunnelPort\":6000,\"type\":101}");
}
