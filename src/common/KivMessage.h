#pragma once
// The control message exchanged with browser and native clients over the
// control WebSocket: one JSON object whose member "type" holds the message
// type, the other members named by KvlCSCom's field names.

#include "KvlCSCom.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <string>

namespace kiv {

/// One JSON control message over a shared Poco::JSON::Object (members kept in
/// byte order of their names). Used by one thread at a time; copies share the
/// object. The typed getters log their failures and throw Poco::Exception.
class KivMessage
{
public:
    /// A new object holding only "type".
    explicit KivMessage(unsigned int type);
    /// Parses text; throws what the parser throws (Poco::JSON::JSONException
    /// for no JSON, Poco::BadCastException for a value that is no object).
    explicit KivMessage(std::string text);

    /// Replaces the message's object with the one parsed from text.
    bool parse(std::string text);
    void setType(unsigned int type);
    void addField(const std::string& key, std::string value);
    void addField(const std::string& key, long long value);
    void addFieldDbl(const std::string& key, double value);
    /// The array is shared with the caller, not copied.
    void addArray(const std::string& key, Poco::JSON::Array::Ptr array);

    /// Compact JSON, members in byte order of their names.
    std::string toString() const;

    int getMsgType() const;
    int getIntValue(std::string key) const;
    /// True only when the member reads as the integer 1.
    bool getIntBoolValue(std::string key) const;
    /// Reads "," as the decimal point; text without a number gives 0.0.
    double getDoubleValue(std::string key) const;
    /// Never throws: a failure is logged and gives an empty text.
    std::string getStringValue(std::string key) const;
    /// No logging; POCO's conversion exceptions pass through.
    Poco::Int64 getTickValue(std::string key) const;
    bool isNull(std::string key) const;
    bool isNotNull(std::string key) const;
    bool has(std::string key) const;
    Poco::Dynamic::Var getVar(std::string key) const;
    Poco::JSON::Object::Ptr& getRoot();

private:
    Poco::JSON::Object::Ptr m_root;
};

} // namespace kiv
