#pragma once
// Base of the log sinks. Only the logger thread calls a sink, so sinks keep
// no lock of their own; they are added and removed while that thread is
// stopped.

namespace Qel_logger {

template <class MESSAGE>
class logger_element {
public:
    logger_element() = default;
    logger_element(const logger_element &) = delete;
    logger_element &operator=(const logger_element &) = delete;
    virtual ~logger_element() = default;

    // Called when the logger takes the sink over.
    virtual void attach() = 0;
    // Writes one message; a failure throws std::runtime_error with its text.
    virtual void log(const MESSAGE &msg) = 0;
    // Used to report another sink's failure: a second failure here has
    // nowhere left to go.
    void logNoThrow(const MESSAGE &msg) noexcept
    {
        try {
            log(msg);
        } catch (...) {
        }
    }
    // Called before the logger deletes the sink.
    virtual void detach() = 0;
    // Sinks without a file have nothing to rotate. A rotation that could
    // not be done throws std::runtime_error with its text.
    virtual void rotate() {}
};

} // namespace Qel_logger
