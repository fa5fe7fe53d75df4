#pragma once
// One fragment of a clipboard copy on its way to a client.

#include "KivEvent.h"

#include <memory>
#include <string>

namespace kiv {

/// Posted by the copy job to the hub (CP_ClipboardCopyData); the hub cuts
/// the fragment out of the shared text when it builds message 206. The text
/// is shared by all fragments of one copy and lives as long as the last.
class ServerCopyDataEvent : public BaseInternalEvent
{
public:
    ServerCopyDataEvent(std::string clientId, std::shared_ptr<const std::string> text, int32_t size, int32_t offset,
                        int32_t number, int32_t total, int32_t encoding)
        : BaseInternalEvent(KivEvent::CP_ClipboardCopyData), m_clientId(std::move(clientId)), m_text(std::move(text)),
          m_size(size), m_offset(offset), m_number(number), m_total(total), m_encoding(encoding)
    {
    }
    ~ServerCopyDataEvent() override = default;

    /// The fragment's characters.
    std::string fragment() const
    {
        return m_text->substr(static_cast<std::size_t>(m_offset), static_cast<std::size_t>(m_size));
    }

    std::string m_clientId;
    std::shared_ptr<const std::string> m_text;
    int32_t m_size;
    int32_t m_offset;
    int32_t m_number;
    int32_t m_total;
    int32_t m_encoding;
};

} // namespace kiv
