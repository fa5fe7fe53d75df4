/*
 * Turns log calls into Poco messages, with Poco's priorities from 1 (fatal) to 8 (trace), where a
 * higher number is less urgent. The main writers go through writeMain, which first writes out a
 * pending folded line, and then through writeTo, which tests the level and passes the message to
 * the logger's channel. The writers ending in L take a holder and go straight to writeTo. The fold
 * state, one text and its count, is shared by all threads.
 */
#include "KivLogger.h"

#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <mutex>

namespace kiv {

std::atomic<PocoLogger*> KivLogger::m_kivPocoLogger{nullptr};
std::atomic<uint64_t> KivLogger::m_featureDebug{0};
std::atomic<uint64_t> KivLogger::m_featureTrace{0};
std::atomic<int> KivLogger::m_repeatCount{0};

namespace {

std::atomic<bool> s_useBootLogFile{false};
std::atomic<bool> s_disableStdOut{false};

// Guards the pending repeat text; the count is atomic so that every writer can
// test it without taking the lock.
std::mutex s_repeatMutex;
std::string s_repeatString;

// debugFL's forced write changes the main logger's level for one line; two
// forced writes must not restore each other's saved level.
std::mutex s_forceMutex;

} // namespace

int KivLogger::levelOf(PocoLogger* logger)
{
    if (logger == nullptr || logger->m_logger == nullptr)
        return 0;
    return logger->m_logger->getLevel();
}

void KivLogger::writeTo(PocoLogger* logger, int priority, const std::string& text)
{
    // A null holder has level 0, below the lowest priority 1, so this test also guards the
    // dereference that follows.
    if (levelOf(logger) < priority)
        return;
    auto channel = logger->m_logger->getChannel();
    if (!channel)
        return;
    Poco::Message message(logger->m_logger->name(), text, static_cast<Poco::Message::Priority>(priority));
    // An exception from the channel reaches the caller; start relies on that to notice a log file
    // that can't be written.
    channel->log(message);
}

void KivLogger::writeMain(int priority, const std::string& text)
{
    // Flushing first keeps the folded line ahead of the newer one. The unlocked test is only a
    // shortcut, as flushRepeated reads the count again under its lock.
    if (m_repeatCount.load(std::memory_order_relaxed) != 0)
        flushRepeated();
    writeTo(m_kivPocoLogger.load(std::memory_order_acquire), priority, text);
}

void KivLogger::fatal(std::string text)
{
    writeMain(1, text);
}
void KivLogger::critical(std::string text)
{
    writeMain(2, text);
}
void KivLogger::error(std::string text)
{
    writeMain(3, text);
}
void KivLogger::warning(std::string text)
{
    writeMain(4, text);
}
void KivLogger::notice(std::string text)
{
    writeMain(5, text);
}
void KivLogger::information(std::string text)
{
    writeMain(6, text);
}
void KivLogger::debug(std::string text)
{
    writeMain(7, text);
}
void KivLogger::trace(std::string text)
{
    writeMain(8, text);
}

void KivLogger::debugFL(std::string text, bool force)
{
    if (m_repeatCount.load(std::memory_order_relaxed) != 0)
        flushRepeated();
    PocoLogger* main = m_kivPocoLogger.load(std::memory_order_acquire);
    if (main == nullptr || main->m_logger == nullptr)
        return;
    if (levelOf(main) >= 7)
    {
        writeTo(main, 7, text);
        return;
    }
    if (!force)
        return;
    std::lock_guard<std::mutex> lock(s_forceMutex);
    const int saved = main->m_logger->getLevel();
    // writeTo drops lines above the logger's level, so the level must be raised before the call.
    main->m_logger->setLevel(7);
    try
    {
        writeTo(main, 7, text);
    }
    catch (...)
    {
        // Without this, a throwing channel would leave the main logger at debug level.
        main->m_logger->setLevel(saved);
        throw;
    }
    main->m_logger->setLevel(saved);
}

// Holds a text back until a different one or another main writer arrives. For A, A, A, B the count
// goes 1, 2, 3; B then writes "A (last message repeated 3 times)" and becomes pending itself with
// count 1.
void KivLogger::debugCompressed(std::string text)
{
    std::string toWrite;
    {
        std::lock_guard<std::mutex> lock(s_repeatMutex);
        const int count = m_repeatCount.load(std::memory_order_relaxed);
        if (count != 0 && text == s_repeatString)
        {
            m_repeatCount.store(count + 1, std::memory_order_relaxed);
            return;
        }
        if (count != 0)
            toWrite = count == 1 ? s_repeatString
                                 : s_repeatString + " (last message repeated " + std::to_string(count) + " times)";
        s_repeatString = std::move(text);
        m_repeatCount.store(1, std::memory_order_relaxed);
    }
    // Written after the lock is released, so other threads don't wait on the channel, and through
    // writeTo, because writeMain would flush the text just stored.
    if (!toWrite.empty())
        writeTo(m_kivPocoLogger.load(std::memory_order_acquire), 7, toWrite);
}

void KivLogger::flushRepeated()
{
    std::string line;
    {
        std::lock_guard<std::mutex> lock(s_repeatMutex);
        const int count = m_repeatCount.load(std::memory_order_relaxed);
        if (count == 0)
            return;
        line = count == 1 ? s_repeatString
                          : s_repeatString + " (last message repeated " + std::to_string(count) + " times)";
        m_repeatCount.store(0, std::memory_order_relaxed);
        s_repeatString.clear();
    }
    writeTo(m_kivPocoLogger.load(std::memory_order_acquire), 7, line);
}

// The writers from here on don't flush, so a pending folded line can come out after theirs.
void KivLogger::traceL(PocoLogger* logger, std::string text)
{
    writeTo(logger, 8, text);
}
void KivLogger::debugL(PocoLogger* logger, std::string text)
{
    writeTo(logger, 7, text);
}
void KivLogger::informationL(PocoLogger* logger, std::string text)
{
    writeTo(logger, 6, text);
}
void KivLogger::noticeL(PocoLogger* logger, std::string text)
{
    writeTo(logger, 5, text);
}
void KivLogger::warningL(PocoLogger* logger, std::string text)
{
    writeTo(logger, 4, text);
}
void KivLogger::errorL(PocoLogger* logger, std::string text)
{
    writeTo(logger, 3, text);
}
void KivLogger::criticalL(PocoLogger* logger, std::string text)
{
    writeTo(logger, 2, text);
}

void KivLogger::setForceBootLogFile()
{
    s_useBootLogFile = true;
}
bool KivLogger::getForceBootLogFile()
{
    return s_useBootLogFile;
}
// Must be called before initInstance, which reads the flag when it decides on a console channel.
void KivLogger::setDisableStdOut()
{
    s_disableStdOut = true;
}
bool KivLogger::getDisableStdOut()
{
    return s_disableStdOut;
}

PocoLogger* getPocoLogger(const std::string& name)
{
    // Poco keeps one logger per name, so holders for the same name share level and channel.
    return new PocoLogger(&Poco::Logger::get(name));
}

void setLogLevel(PocoLogger* logger, const std::string& level)
{
    if (logger == nullptr || logger->m_logger == nullptr)
        return;
    logger->m_logger->setLevel(level);
}

} // namespace kiv
