/*
 * Turns failures of any kind into text for a user. The three overloads of userFacingMessage funnel
 * into the QString one: a pointer is rethrown to reach its exception, and an exception hands over
 * its message.
 */
#include "nuvra_chat_exceptions.h"

namespace nuvra_chat {

NuvraChatError::NuvraChatError(const QString &message)
    : std::runtime_error(message.toStdString()), m_message(message)
{
}

ArgumentError::ArgumentError(const QString &name, const QString &invalidValue, const QString &message)
    : NuvraChatError(QStringLiteral("Invalid argument (%1): %2: %3").arg(name, message, invalidValue)),
      m_name(name), m_invalidValue(invalidValue)
{
}

QString userFacingMessage(const QString &message)
{
    // One leading prefix goes, not a run of them: "Exception: Exception: x" becomes "Exception:
    // x".
    static const QString prefix = QStringLiteral("Exception: ");
    return message.startsWith(prefix) ? message.mid(prefix.size()) : message;
}

QString userFacingMessage(const std::exception &error)
{
    if (const auto *own = dynamic_cast<const NuvraChatError *>(&error))
        return userFacingMessage(own->message());
    return userFacingMessage(QString::fromUtf8(error.what()));
}

QString userFacingMessage(const std::exception_ptr &error)
{
    // std::rethrow_exception must not be given a null pointer, so no failure gives an empty text.
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return userFacingMessage(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace nuvra_chat
