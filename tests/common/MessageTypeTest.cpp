/*
 * Pins the numbers, names and short words of the message types, and the results of the two version
 * parsers. The tests are mainly tables run through static functions of KvlCSCom, with the input
 * added to the failure message so that a broken row can be found. A sweep over a wide range of
 * numbers backs the name table, which lists only chosen types. The parser tables also fix what the
 * output arguments hold after a failure.
 */
#include "KvlCSCom.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace kiv;

namespace {

// Lets the tables pass numbers that have no enumerator, which is how the gaps are reached.
KvlCSCom::KivMessageType mt(int value)
{
    return static_cast<KvlCSCom::KivMessageType>(value);
}

} // namespace

TEST(MessageType, NamesOfChosenTypesAndGaps)
{
    struct Case
    {
        int value;
        const char* name;
    };
    // The value -1 is a named type of its own, whereas -2 already falls outside the table. Numbers
    // next to named ones, such as 6 after 5 and 335 after 334, catch a lookup that treats a block
    // as continuous.
    const Case cases[] = {
        {-1, "NONE"},
        {0, "CLNT_HEARTBEAT"},
        {5, "CLNT_CTRLALTDEL"},
        {11, "CLNT_INFO"},
        {22, "CLNT_ACK_STAT"},
        {30, "CLNT_RESYNC"},
        {43, "MU_CLNT_REMOVE_ALL_INVITES"},
        {63, "MU_CLNT_START_GUESTS"},
        {70, "SVR_CLNT_PING"},
        {90, "CLNT_CLOSE"},
        {105, "CLNT_PASTE"},
        {115, "SVR_VIDEOWS_CONNECTED"},
        {122, "SVR_STAT_REQUEST"},
        {165, "MU_SVR_VIDEO_PAUSE_STATE"},
        {170, "MU_SVR_GUEST_SIGNIN"},
        {190, "SVR_AS_STATUS"},
        {215, "SVR_AUDIOWS_CONNECTED"},
        {300, "TUN_CTRL"},
        {330, "VH_CLIENT_FORCE_BIND_REQUEST"},
        {334, "VH_PROXY_STATUS_TUNNEL_CONNECTED"},
        {960, "NATIVE_CLIENT_FEATURES"},
        {1201, "HTTP_SERVERINFO"},
        {4000, "NATIVE_VS_RESET"},
        // The two download messages have no text of their own.
        {360, "TYPE_NOT_MAPPED"},
        {361, "TYPE_NOT_MAPPED"},
        // Gaps between the numbers and values outside the table.
        {-2, "TYPE_NOT_MAPPED"},
        {6, "TYPE_NOT_MAPPED"},
        {13, "TYPE_NOT_MAPPED"},
        {107, "TYPE_NOT_MAPPED"},
        {323, "TYPE_NOT_MAPPED"},
        {329, "TYPE_NOT_MAPPED"},
        {335, "TYPE_NOT_MAPPED"},
        {959, "TYPE_NOT_MAPPED"},
        {4001, "TYPE_NOT_MAPPED"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KvlCSCom::kivMessageTypeToString(mt(c.value)), c.name) << "type " << c.value;
}

TEST(MessageType, SeventyNamedValuesAllDistinct)
{
    // 72 types, of which 360 and 361 carry no name.
    std::set<std::string> names;
    int named = 0;
    // The range reaches past both ends of the numbering, -1 and 4000, so a name given to a stray
    // value nearby is counted too.
    for (int value = -100; value <= 5000; ++value)
    {
        const std::string name = KvlCSCom::kivMessageTypeToString(mt(value));
        if (name != "TYPE_NOT_MAPPED")
        {
            ++named;
            names.insert(name);
        }
    }
    EXPECT_EQ(named, 70);
    // The set drops duplicates. If two numbers shared a name, the count would still be 70 but the
    // set would hold 69.
    EXPECT_EQ(names.size(), 70u);
}

TEST(MessageType, EnumeratorsCarryTheirNumbers)
{
    // The comparison uses literal numbers, so an enumerator inserted in the middle that shifted
    // the ones after it would fail here. Some of these numbers, such as 16 and 322, don't occur in
    // the name table above.
    EXPECT_EQ(KvlCSCom::NONE, -1);
    EXPECT_EQ(KvlCSCom::CLNT_HEARTBEAT, 0);
    EXPECT_EQ(KvlCSCom::CLNT_STATS, 16);
    EXPECT_EQ(KvlCSCom::CLNT_PARAM_CHANGE, 88);
    EXPECT_EQ(KvlCSCom::SVR_CLNT_ID, 100);
    EXPECT_EQ(KvlCSCom::MU_SVR_CLNT_STATUS, 154);
    EXPECT_EQ(KvlCSCom::SVR_COPY_ERROR, 207);
    EXPECT_EQ(KvlCSCom::VH_SERVER_EVENT, 322);
    EXPECT_EQ(KvlCSCom::SVR_FILE_READY, 360);
    EXPECT_EQ(KvlCSCom::CLNT_SCAN_CLIPBOARD_FILES, 361);
    EXPECT_EQ(KvlCSCom::NATIVE_VS_RESET, 4000);
}

TEST(MessageType, ShortWords)
{
    struct Case
    {
        int value;
        const char* word;
    };
    // Only a few types have a word, and 205 and 206 add a suffix to the words of 105 and 106.
    // Everything else falls back to the number, even where a full name exists: 0 is CLNT_HEARTBEAT
    // in the long form but "MessageType 0" here.
    const Case cases[] = {
        {1, "mouse"},
        {2, "keyboard"},
        {3, "focus"},
        {4, "blur"},
        {5, "ctrlaltdel"},
        {105, "paste"},
        {106, "copy"},
        {205, "paste, ack"},
        {206, "copy, data"},
        {-1, "MessageType -1"},
        {0, "MessageType 0"},
        {100, "MessageType 100"},
        {360, "MessageType 360"},
        {361, "MessageType 361"},
        {4001, "MessageType 4001"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KvlCSCom::kivMessageTypeToShortString(mt(c.value)), c.word) << "type " << c.value;
}

TEST(MessageType, ParseKivVersion)
{
    struct Case
    {
        const char* text;
        bool ok;
        int major, minor, patch;
    };
    const Case cases[] = {
        {"14.2.1", true, 14, 2, 1},     {"14.2", true, 14, 2, -1},  {"14", false, -1, -1, -1},
        {"1.2.3.4", false, 1, 2, -1},   {".5", false, -1, -1, -1},  {"", false, -1, -1, -1},
        {"7", false, -1, -1, -1},       {"a.2", false, -1, -1, -1}, {"3.x.1", false, 3, -1, -1},
        {"1,000.2", true, 1000, 2, -1}, {"14.", false, 14, -1, -1},
    };
    for (const Case& c : cases)
    {
        // The start value 99 occurs in no row, so an output that the parser forgot to set would
        // show up, also after a failure.
        int major = 99, minor = 99, patch = 99;
        EXPECT_EQ(KvlCSCom::parseKivVersion(c.text, major, minor, patch), c.ok) << c.text;
        EXPECT_EQ(major, c.major) << c.text;
        EXPECT_EQ(minor, c.minor) << c.text;
        EXPECT_EQ(patch, c.patch) << c.text;
    }
}

TEST(MessageType, ParseNetVersion)
{
    struct Case
    {
        const char* text;
        bool ok;
        int major, minor;
    };
    // Exactly two parts are required, so "4.3.1" sets neither. Unlike the parser above, a bad
    // major number doesn't stop the minor one from being read: "x.3" fails but still gives 3.
    const Case cases[] = {
        {"4.3", true, 4, 3},   {"4.3.1", false, -1, -1}, {"x.3", false, -1, 3}, {"4", false, -1, -1},
        {".3", false, -1, -1}, {"", false, -1, -1},      {"10.0", true, 10, 0},
    };
    for (const Case& c : cases)
    {
        int major = 99, minor = 99;
        EXPECT_EQ(KvlCSCom::parseNetVersion(c.text, major, minor), c.ok) << c.text;
        EXPECT_EQ(major, c.major) << c.text;
        EXPECT_EQ(minor, c.minor) << c.text;
    }
}
