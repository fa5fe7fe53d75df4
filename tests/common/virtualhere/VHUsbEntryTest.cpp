// Device records: state texts, log forms, the JSON form with its checks,
// and the device listing of a client state reply.

#include "VHUsbEntry.h"
#include "KvlCSCom.h"
#include "TestSupport.h"
#include "VirtualHereSupport.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

namespace {

using kiv::VHUsbEntry;

// Whether the client is connected is static in the record class and decides the default state of
// new records. It is set to disconnected before and after each test, so one that connects cannot
// change the results of the next.
class VHUsbEntryTest : public ::testing::Test
{
protected:
    void SetUp() override { VHUsbEntry::vhClientDisconnected(false); }
    void TearDown() override { VHUsbEntry::vhClientDisconnected(false); }
};

TEST_F(VHUsbEntryTest, StateTextsOfTheClientStateConstructor)
{
    struct Row
    {
        const char* state;
        kiv::VHDeviceState expected;
    };
    // The texts are compared exactly, not parsed as numbers: \"01\" and \" 3\" would read as 1 and
    // 3 but give the error state. An unknown text still makes a record, and an enabled one.
    const Row rows[] = {{"1", kiv::VH_STATE_DISCOVERED}, {"3", kiv::VH_STATE_BOUND}, {"01", kiv::VH_STATE_ERROR},
                        {" 3", kiv::VH_STATE_ERROR},     {"", kiv::VH_STATE_ERROR},  {"2", kiv::VH_STATE_ERROR}};
    for (const Row& row : rows)
    {
        VHUsbEntry entry(1133, 7, "11.2", "Acme Pad", row.state);
        EXPECT_EQ(entry.m_deviceState, row.expected) << "'" << row.state << "'";
        EXPECT_TRUE(entry.m_enabled);
    }
    EXPECT_TRUE(VHUsbEntry(1, 2, "1.1", "x", "3").bound());
    EXPECT_TRUE(VHUsbEntry(1, 2, "1.1", "x", "3").boundOrBoundRequested());
    EXPECT_FALSE(VHUsbEntry(1, 2, "1.1", "x", "1").boundOrBoundRequested());
}

TEST_F(VHUsbEntryTest, DefaultStateFollowsTheClientConnection)
{
    // Without a name the id falls back to the two hex numbers, here both zero.
    EXPECT_EQ(VHUsbEntry().toString(), "0x0/0x0, VendorID: 0x0 ProdID : 0x0 (discovered) - enabled");
    VHUsbEntry made("1.1", "Pad");
    VHUsbEntry::vhClientConnected(false);
    // From here on the constructors that take no state text start records as exported instead of
    // discovered. The three calls cover three of those constructors.
    EXPECT_EQ(VHUsbEntry().m_deviceState, kiv::VH_STATE_EXPORTED);
    EXPECT_EQ(VHUsbEntry(1, 2, "Pad").m_deviceState, kiv::VH_STATE_EXPORTED);
    EXPECT_EQ(VHUsbEntry(1, 2, "1.1", "/dev/x").m_deviceState, kiv::VH_STATE_EXPORTED);
    // Records made before keep their state.
    EXPECT_EQ(made.m_deviceState, kiv::VH_STATE_DISCOVERED);
}

TEST_F(VHUsbEntryTest, IdentityLogTextAndHex)
{
    VHUsbEntry entry(1133, 7, "11.2", "Acme Pad", "3");
    EXPECT_EQ(entry.id(), "Acme Pad @ '11.2'");
    EXPECT_EQ(entry.toString(), "Acme Pad @ '11.2', VendorID: 0x46d ProdID : 0x7 (bound) - enabled");
    VHUsbEntry unnamed(1133, 7, "11.2", "");
    // An empty name makes the id fall back to vendor and product in hex: 1133 is 4 * 256 + 6 * 16
    // + 13, so 0x46d. The address is not part of this form.
    EXPECT_EQ(unnamed.id(), "0x46d/0x7");
    unnamed.m_enabled = false;
    // A number outside the state table must still give a log text, so it reads as unknown.
    unnamed.m_deviceState = static_cast<kiv::VHDeviceState>(9);
    EXPECT_EQ(unnamed.toString(), "0x46d/0x7, VendorID: 0x46d ProdID : 0x7 (unknown) - disabled");

    const uint64_t before = entry.m_stateTime;
    entry.setDeviceState(kiv::VH_STATE_RELEASE_REQUESTED);
    EXPECT_EQ(entry.m_deviceState, kiv::VH_STATE_RELEASE_REQUESTED);
    // Not strictly greater, as both times may fall on the same clock tick.
    EXPECT_GE(entry.m_stateTime, before);

    struct Hex
    {
        int32_t value;
        const char* text;
    };
    // Upper case, without prefix or padding, unlike the lower case form with 0x in the log text. A
    // negative number shows its 32-bit pattern, so -1 becomes eight F's.
    for (const Hex& row : {Hex{0, "0"}, Hex{255, "FF"}, Hex{1133, "46D"}, Hex{-1, "FFFFFFFF"}})
        EXPECT_EQ(VHUsbEntry::toUpperHex(row.value), row.text) << row.value;
    const char* texts[] = {"discovered",        "exported", "bound", "bind requested",
                           "release requested", "ignored",  "error", "unknown"};
    // The position in the table is the state's number, which is also what the JSON form stores.
    // Inserting a state in the middle would change the meaning of stored numbers; 7 already falls
    // to unknown.
    for (int state = 0; state < 8; ++state)
        EXPECT_EQ(kiv::vhDeviceStateToString(static_cast<kiv::VHDeviceState>(state)), texts[state]);
}

TEST_F(VHUsbEntryTest, JsonRoundTripKeepsEveryStoredField)
{
    VHUsbEntry entry(1386, 890, "3.14", "Wacom Intuos S", "3");
    entry.m_path = "/dev/bus/usb/003/014";
    entry.m_enabled = false;
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    entry.storeJSONData(object);
    EXPECT_EQ(object->getValue<std::string>(kiv::KvlCSCom::KIV_MSG_VH_DEV_ADDRESS), "3.14");
    EXPECT_EQ(object->getValue<int>(kiv::KvlCSCom::KIV_MSG_VH_DEV_ENABLED), 0);
    // The record was made from the client's text \"3\", but the JSON form carries our own number
    // for bound, which is 2. The two numberings must not be mixed.
    EXPECT_EQ(object->getValue<int>(kiv::KvlCSCom::KIV_MSG_VH_DEV_STATE), 2);

    VHUsbEntry back;
    // The device class is not part of the JSON form. Setting it before the load shows that loading
    // leaves such a field alone and does not reset it.
    back.m_deviceClass = 3;
    EXPECT_TRUE(back.loadJSONData(object));
    EXPECT_EQ(back.m_address, entry.m_address);
    EXPECT_EQ(back.m_vendorId, entry.m_vendorId);
    EXPECT_EQ(back.m_productId, entry.m_productId);
    EXPECT_EQ(back.m_path, entry.m_path);
    EXPECT_EQ(back.m_prettyName, entry.m_prettyName);
    EXPECT_EQ(back.m_deviceState, entry.m_deviceState);
    EXPECT_EQ(back.m_enabled, entry.m_enabled);
    EXPECT_EQ(back.m_deviceClass, 3);

    // A state outside the table goes back out unchanged.
    back.m_deviceState = static_cast<kiv::VHDeviceState>(42);
    back.storeJSONData(object);
    EXPECT_EQ(object->getValue<int>(kiv::KvlCSCom::KIV_MSG_VH_DEV_STATE), 42);

    // A null object is an error of the caller and throws in both directions, whereas bad values
    // inside an object are reported through the return value.
    Poco::JSON::Object::Ptr none;
    EXPECT_THROW(back.storeJSONData(none), Poco::NullPointerException);
    EXPECT_THROW(back.loadJSONData(none), Poco::NullPointerException);
}

TEST_F(VHUsbEntryTest, BadValuesLeaveTheRecordWithoutAddress)
{
    tessel_test::LogCapture capture("information");
    struct Row
    {
        const char* name;
        const char* key;
        Poco::Dynamic::Var value;
        bool valid;
        const char* line;
    };
    // Each row puts one member into an otherwise good record. A refused value empties the address,
    // which marks the whole record as unusable. Two rows are milder: a null enabled value is
    // logged and disables the device, and the two bytes of the accented letter are dropped from
    // the name.
    const Row rows[] = {
        {"AddressWithNewline", "VHDevAddress", std::string("1.2\n"), false, "argument: dev-address"},
        {"ProductIdText", "VHDevProductId", std::string("pad"), false, "Can't parse usb product id"},
        {"VendorIdText", "VHDevVendorId", std::string("pad"), false, "Can't parse usb vendor id"},
        {"PathWithTab", "VHDevPath", std::string("/dev\tx"), false, "argument: dev-path"},
        {"LongName", "VHDevPrettyName", std::string(3073, 'a'), false, "argument: usb-pretty-name"},
        {"StateText", "VHDevState", std::string("bound"), false, "Can't parse device state"},
        {"EnabledNull", "VHDevEnabled", Poco::Dynamic::Var(), true, "Can't parse device enabled state"},
        {"NameWithUnicode", "VHDevPrettyName", std::string("Caf\xC3\xA9 Pad"), true, ""},
    };
    for (const Row& row : rows)
    {
        // Cleared for each row, so that a line found belongs to that row's value and not to an
        // earlier one.
        capture.channel().clear();
        VHUsbEntry entry(1, 2, "1.2", "Pad", "3");
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        object->set(row.key, row.value);
        EXPECT_EQ(entry.loadJSONData(object), row.valid) << row.name;
        EXPECT_EQ(entry.m_address.empty(), !row.valid) << row.name;
        if (*row.line != '\0')
        {
            EXPECT_TRUE(capture.channel().contains(row.line)) << row.name;
        }
        if (std::string(row.name) == "EnabledNull")
        {
            EXPECT_FALSE(entry.m_enabled);
        }
        if (std::string(row.name) == "NameWithUnicode")
        {
            EXPECT_EQ(entry.m_prettyName, "Caf Pad");
        }
    }
    // An object without any member changes nothing.
    VHUsbEntry kept(1, 2, "1.2", "Pad", "3");
    // True because the record kept the address it had. The result tells whether there is an
    // address after loading, which is why the same empty object gives false for the blank record
    // below.
    EXPECT_TRUE(kept.loadJSONData(new Poco::JSON::Object));
    EXPECT_EQ(kept.toString(), "Pad @ '1.2', VendorID: 0x1 ProdID : 0x2 (bound) - enabled");
    VHUsbEntry empty;
    EXPECT_FALSE(empty.loadJSONData(new Poco::JSON::Object));
}

TEST_F(VHUsbEntryTest, ClientStateListingLogsEachDevice)
{
    tessel_test::LogCapture capture("debug");
    // A reply that is not a state document gives false and is not treated as an empty device list.
    EXPECT_FALSE(kiv::VHSupport::parseClientStatus("OK"));
    EXPECT_FALSE(kiv::VHSupport::parseClientStatus(""));
    EXPECT_TRUE(kiv::VHSupport::parseClientStatus(
        "<state><connection hostname=\"usbhost1\"/>"
        "<device address=\"1.2\" idVendor=\"1386\" idProduct=\"890\" vendor=\"Wacom\" product=\"Pad\" state=\"3\"/>"
        "<device address=\"1.3\" idVendor=\"1133\" idProduct=\"7\" vendor=\"Acme\" product=\"Keys\" state=\"1\"/>"
        "</state>"));
    // The name is vendor and product joined by a blank, and the decimal ids of the reply appear in
    // hex: 1386 is 0x56a and 890 is 0x37a.
    EXPECT_TRUE(
        capture.channel().contains("Item: Wacom Pad @ '1.2', VendorID: 0x56a ProdID : 0x37a (bound) - enabled"));
    EXPECT_TRUE(capture.channel().contains("Item: Acme Keys @ '1.3', VendorID: 0x46d ProdID : 0x7 (discovered)"));

    // One bad number ends the listing before any line.
    capture.channel().clear();
    // The result is still true, since the reply was a state document. The first device is good but
    // is not logged either: the lines are written after the whole list has been read.
    EXPECT_TRUE(kiv::VHSupport::parseClientStatus(
        "<state><device address=\"1.2\" idVendor=\"1386\" idProduct=\"890\" vendor=\"W\" product=\"P\"/>"
        "<device address=\"1.3\" idVendor=\"x\" idProduct=\"7\" vendor=\"A\" product=\"K\"/></state>"));
    EXPECT_FALSE(capture.channel().contains("Item: "));
}

} // namespace
