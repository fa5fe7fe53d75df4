// JSON control message. The getters' log and exception texts are read by
// people diagnosing misbehaving clients, and callers catch Poco::Exception,
// so every POCO failure is translated into one of those few texts.

#include "KivMessage.h"

#include "KivLogger.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

#include <cstdlib>
#include <sstream>

namespace kiv {

// The default Object constructor keeps members sorted by name, not in insertion order; parse
// relies on the same order.
KivMessage::KivMessage(unsigned int type) : m_root(new Poco::JSON::Object())
{
    setType(type);
}

// m_root is still null here. When parse throws, the constructor fails with it and no half-built
// message exists.
KivMessage::KivMessage(std::string text)
{
    parse(std::move(text));
}

bool KivMessage::parse(std::string text)
{
    // The default parse handler does not keep member order, so the members
    // come out sorted like those of a message built here.
    Poco::JSON::Parser parser;
    Poco::Dynamic::Var result = parser.parse(text);
    // Assigned last, so text that does not parse, or a value such as "[1,2]" that is no object,
    // throws before m_root changes and the previous object stays. Copies of this message keep the
    // old object, because only this pointer moves. Failure is reported by exception alone; the
    // result is true whenever the call returns.
    m_root = result.extract<Poco::JSON::Object::Ptr>();
    return true;
}

void KivMessage::setType(unsigned int type)
{
    // set replaces an existing member, so a second call leaves one "type". A value above the int
    // range can be stored, but getMsgType then throws: 3000000000 does not fit its convert<int>.
    m_root->set(KvlCSCom::KIV_MSG_TYPE, static_cast<Poco::UInt32>(type));
}

void KivMessage::addField(const std::string& key, std::string value)
{
    m_root->set(key, std::move(value));
}

// A double passed to addField would select this overload and lose its fraction, 2.7 becoming 2;
// addFieldDbl has its own name to keep the two apart.
void KivMessage::addField(const std::string& key, long long value)
{
    m_root->set(key, static_cast<Poco::Int64>(value));
}

void KivMessage::addFieldDbl(const std::string& key, double value)
{
    m_root->set(key, value);
}

void KivMessage::addArray(const std::string& key, Poco::JSON::Array::Ptr array)
{
    m_root->set(key, array);
}

std::string KivMessage::toString() const
{
    std::ostringstream out;
    m_root->stringify(out);
    return out.str();
}

int KivMessage::getMsgType() const
{
    // The texts name the constant, not the member "type".
    if (m_root.isNull())
    {
        KivLogger::error("Can't retrieve message type, message empty");
        throw Poco::Exception("Can't retrieve value of 'KIV_MSG_TYPE'", 0);
    }
    // The empty-message throw above stays outside this try; inside, the catch would replace its
    // text with the conversion one.
    try
    {
        // get returns an empty Var for a missing member, and converting that throws, so an absent
        // "type" is reported like an unreadable one.
        return m_root->get(KvlCSCom::KIV_MSG_TYPE).convert<int>();
    }
    catch (const Poco::Exception& e)
    {
        KivLogger::error("Can't retrieve integer value of 'KIV_MSG_TYPE' received '" + std::string(e.what()) + "'");
        throw Poco::Exception("Can't retrieve integer value of 'KIV_MSG_TYPE'", 0);
    }
}

int KivMessage::getIntValue(std::string key) const
{
    if (m_root.isNull())
    {
        KivLogger::error("Can't retrieve value of '" + key + "', message empty");
        throw Poco::Exception("Can't retrieve value of '" + key + "'", 0);
    }
    try
    {
        // A missing member or a JSON null throws here, as does a number outside the int range.
        // Large counters need getTickValue, which reads 64 bits.
        return m_root->get(key).convert<int>();
    }
    catch (const Poco::Exception& e)
    {
        KivLogger::error("Can't retrieve integer value of '" + key + "' received '" + std::string(e.what()) + "'");
        throw Poco::Exception("Can't retrieve integer value of '" + key + "'", 0);
    }
}

bool KivMessage::getIntBoolValue(std::string key) const
{
    // A missing object fails like a conversion: the shared pointer throws
    // Poco::NullPointerException on access.
    try
    {
        // 0 and 2 both give false; a missing member throws instead of counting as false.
        return m_root->get(key).convert<int>() == 1;
    }
    catch (const Poco::Exception& e)
    {
        if (KivLogger::debugOn(KivLogger::m_kivPocoLogger))
            KivLogger::debug("Can't retrieve boolean value of '" + key + "' received '" + std::string(e.what()) + "'");
        throw Poco::Exception("Can't retrieve boolean value of '" + key + "'", 0);
    }
}

double KivMessage::getDoubleValue(std::string key) const
{
    std::string text;
    try
    {
        // Read as text first, so that a JSON number 1.5 and the strings "1.5" and "1,5" take the
        // same path.
        text = m_root->get(key).convert<std::string>();
    }
    catch (const Poco::Exception& e)
    {
        if (KivLogger::debugOn(KivLogger::m_kivPocoLogger))
            KivLogger::debug("Can't retrieve double value of '" + key + "' received '" + std::string(e.what()) + "'");
        throw Poco::Exception("Can't retrieve double value of '" + key + "'", 0);
    }
    // Some clients send a decimal comma.
    for (char& c : text)
    {
        if (c == ',')
            c = '.';
    }
    // atof stops at the first character that does not fit: "1,234.5" has become "1.234.5" and
    // gives 1.234.
    return std::atof(text.c_str());
}

std::string KivMessage::getStringValue(std::string key) const
{
    try
    {
        return m_root->get(key).convert<std::string>();
    }
    catch (const Poco::Exception& e)
    {
        KivLogger::error("Can't retrieve string value of '" + key + "' received '" + std::string(e.what()) + "'");
        // The caller cannot tell this from a member that really is empty; has or isNull can.
        return std::string();
    }
}

Poco::Int64 KivMessage::getTickValue(std::string key) const
{
    return m_root->get(key).convert<Poco::Int64>();
}

bool KivMessage::isNull(std::string key) const
{
    // POCO also reports a missing key as null. For {"a":null}, has("a") and isNull("a") are both
    // true; for an absent key has is false and isNull still true.
    return m_root->isNull(key);
}

bool KivMessage::isNotNull(std::string key) const
{
    return !m_root->isNull(key);
}

bool KivMessage::has(std::string key) const
{
    return m_root->has(key);
}

Poco::Dynamic::Var KivMessage::getVar(std::string key) const
{
    return m_root->get(key);
}

// The reference is to the pointer itself: assigning through it replaces this message's object,
// while changes to the object show in copies too.
Poco::JSON::Object::Ptr& KivMessage::getRoot()
{
    return m_root;
}

} // namespace kiv
