/*
 * Rewrites control characters in a message's text before Poco's pattern formatter lays out the
 * line; texts without any go to the base class unchanged and uncopied.
 */
#include "KivLogLineFormatter.h"

#include <Poco/Message.h>

namespace kiv {

namespace {

bool needsRewriting(const std::string& text)
{
    for (const char c : text)
    {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control
        // characters; the unsigned value keeps them as they are.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f)
            return true;
    }
    return false;
}

} // namespace

std::string KivLogLineFormatter::writtenText(const std::string& text)
{
    if (!needsRewriting(text))
        return text;
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 16);
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte != 0x7f) || c == '\t')
            out += c;
        else if (c == '\n')
        {
            out += '\n';
            out += kContinuation;
        }
        else if (c == '\r')
            out += "\\r";
        else
        {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
    }
    return out;
}

void KivLogLineFormatter::format(const Poco::Message& msg, std::string& text)
{
    if (!needsRewriting(msg.getText()))
    {
        Poco::PatternFormatter::format(msg, text);
        return;
    }
    // The caller's message is const, so a copy takes the new text; its priority, time and thread
    // stay for the pattern.
    Poco::Message written(msg);
    written.setText(writtenText(msg.getText()));
    Poco::PatternFormatter::format(written, text);
}

} // namespace kiv
