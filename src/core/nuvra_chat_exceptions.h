#pragma once

#include <QString>

#include <exception>
#include <stdexcept>

namespace nuvra_chat {

// Base of the system's own failures: one message text.
class NuvraChatError : public std::runtime_error {
public:
    explicit NuvraChatError(const QString &message);
    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// An operation was asked of an object in a state that does not allow it.
class StateError : public NuvraChatError {
public:
    using NuvraChatError::NuvraChatError;
};

// An argument was invalid: its name, the value and what is wrong with it.
class ArgumentError : public NuvraChatError {
public:
    ArgumentError(const QString &name, const QString &invalidValue, const QString &message);
    const QString &name() const { return m_name; }
    const QString &invalidValue() const { return m_invalidValue; }

private:
    QString m_name;
    QString m_invalidValue;
};

// A text did not have the expected format.
class FormatError : public NuvraChatError {
public:
    using NuvraChatError::NuvraChatError;
};

// A JSON value had the wrong kind for what was read from it.
class JsonTypeError : public NuvraChatError {
public:
    using NuvraChatError::NuvraChatError;
};

// The text a user sees for a failure: the message without a leading "Exception: ".
QString userFacingMessage(const QString &message);
QString userFacingMessage(const std::exception &error);
QString userFacingMessage(const std::exception_ptr &error);

} // namespace nuvra_chat
