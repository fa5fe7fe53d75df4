#pragma once

#include <Poco/PatternFormatter.h>

#include <string>

namespace kiv {

/// Formats a log line for every output (file, terminal, system log): texts often carry what
/// clients sent (user names, URIs, headers), so a line break inside a text
/// starts an indented continuation and never a line that could pass for an
/// entry of its own; other control characters are written escaped.
/// Stateless beyond its pattern; called under the channel's own lock.
class KivLogLineFormatter : public Poco::PatternFormatter
{
public:
    void format(const Poco::Message& msg, std::string& text) override;

    /// The text as it is written: "\n" followed by the continuation indent,
    /// "\r" and other control bytes as escapes ("\r", "\x1b"), tabs kept.
    static std::string writtenText(const std::string& text);

    static constexpr const char* kContinuation = "    ";
};

} // namespace kiv
