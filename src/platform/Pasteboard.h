#pragma once
// The console user's general clipboard: plain text both ways, and the files
// that another program has put there.

#include <memory>
#include <string>
#include <vector>

namespace kiv {

/// The desktop's clipboard. setText makes this process the clipboard's owner
/// until another program takes it; the reads ask whoever owns it. One
/// instance may be used from any thread; its calls are serialised.
class Pasteboard
{
public:
    virtual ~Pasteboard();

    /// Replaces the clipboard's contents with text (UTF-8). True once this
    /// process owns the clipboard.
    virtual bool setText(const std::string& text) = 0;
    /// The clipboard's text as UTF-8. False when it holds no text or cannot
    /// be read (text is then cleared).
    virtual bool getText(std::string& text) = 0;
    /// The local paths of the files on the clipboard (file URLs only); false
    /// when it holds none.
    virtual bool getFiles(std::vector<std::string>& paths) = 0;

    /// The paths of the file URLs in a text/uri-list: one URL a line, '#'
    /// lines skipped, "file://" with an empty host or "localhost" only,
    /// percent escapes decoded. Other URLs and malformed escapes are left out.
    static std::vector<std::string> filePathsFromUriList(const std::string& list);

    /// The backend of this build (resolved at link time by the backend library).
    static std::unique_ptr<Pasteboard> create();
};

} // namespace kiv
