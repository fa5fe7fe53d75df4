#include "KivKeyMapper.h"

#include "KeyboardLayout.h"
#include "KivLogger.h"

#include <Poco/StringTokenizer.h>

#include <iostream>

namespace kiv {

KivMutex KivKeyMapper::m_keyMapperMutex;
std::atomic<KivKeyMapper*> KivKeyMapper::m_instance{nullptr};

KivKeyMapper::KivKeyMapper() = default;

KivKeyMapper* KivKeyMapper::getMapper()
{
    KivKeyMapper* mapper = m_instance.load(std::memory_order_acquire);
    if (mapper != nullptr)
        return mapper;
    KivScopedLock lock(&m_keyMapperMutex);
    mapper = m_instance.load(std::memory_order_acquire);
    if (mapper != nullptr)
        return mapper;
    // Published before the layout is read, so that anything the set-up asks
    // of getMapper() finds this instance.
    mapper = new KivKeyMapper();
    m_instance.store(mapper, std::memory_order_release);
    mapper->setLayoutName();
    KIV_DEBUG(mapper->m_mapperName + ": Active mapper layout: " + mapper->layoutName());
    return mapper;
}

bool KivKeyMapper::executeCommands(std::list<std::string>& commands)
{
    KivLogger::initConsoleInstance("Keyboard commands");
    for (const std::string& command : commands)
    {
        if (command == "help")
            std::cout << "Keyboard commands: help" << std::endl;
        else
            std::cout << "Unknown keyboard command '" << command << "'" << std::endl;
    }
    return true;
}

std::string KivKeyMapper::commandOptions()
{
    return "<multiple, use \"help\" to show>";
}

std::string KivKeyMapper::layoutName()
{
    std::lock_guard<std::mutex> lock(m_layoutMutex);
    if (!m_layoutName.empty())
        return m_layoutName + ", " + m_layout + "(" + m_layoutVariant + ")";
    return m_layout + "(" + m_layoutVariant + ")";
}

std::string KivKeyMapper::layout()
{
    std::lock_guard<std::mutex> lock(m_layoutMutex);
    return m_layout;
}

bool KivKeyMapper::setLayoutName()
{
    std::string name, layoutText, variant;
    setLayoutNameWork(name, layoutText, variant, true);
    std::lock_guard<std::mutex> lock(m_layoutMutex);
    m_layoutName = name;
    m_layout = layoutText;
    m_layoutVariant = variant;
    return true;
}

bool KivKeyMapper::layoutChanged()
{
    std::string name, layoutText, variant;
    setLayoutNameWork(name, layoutText, variant, false);
    std::string oldName;
    {
        std::lock_guard<std::mutex> lock(m_layoutMutex);
        if (name == m_layoutName && layoutText == m_layout && variant == m_layoutVariant)
            return false;
        oldName = m_layoutName;
        m_layoutName = name;
        m_layout = layoutText;
        m_layoutVariant = variant;
    }
    KivLogger::information("KeyboardLayout changed: " + oldName + " => " + name);
    return true;
}

bool KivKeyMapper::changeLayout()
{
    return true;
}

std::string parseMacOSLanguageString(const std::string& text)
{
    if (text.empty())
    {
        KivLogger::warning("No valid language string found");
        return text;
    }
    Poco::StringTokenizer pieces(text, ".");
    return pieces.count() == 0 ? text : pieces[pieces.count() - 1];
}

bool setLayoutNameWork(std::string& name, std::string& layout, std::string& variant, bool verbose)
{
    // The source is asked afresh on every call: the user may switch layouts
    // at any time.
    KeyboardInputSource source;
    if (KeyboardLayout::create()->read(source))
    {
        name = parseMacOSLanguageString(source.identifier);
        layout = source.localizedName;
    }
    else
    {
        if (verbose)
            KIV_DEBUG("No keyboard layout readable, layout name left empty");
        name.clear();
        layout.clear();
    }
    variant = "default";
    return true;
}

} // namespace kiv
