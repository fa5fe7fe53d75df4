#pragma once
// The base of the handlers that turn client input messages into OS input.

#include <string>

namespace kiv {

/// Abstract input handler; only its destructor is virtual. Each handler
/// runs on the thread its owner names.
class EventHandler
{
public:
    virtual ~EventHandler() = 0;

    /// Writes "MouseEventHandler:print() : <text>" to the main log at debug
    /// level (the same words for every handler).
    void print(std::string& text);
    /// Nothing to do for a bare text.
    void process(std::string& text);
};

} // namespace kiv
