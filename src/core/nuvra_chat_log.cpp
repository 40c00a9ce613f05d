#include "nuvra_chat_log.h"

#include <QRegularExpression>

namespace nuvra_chat {

Q_LOGGING_CATEGORY(logCore, "nuvra_chat.core")

QString redactUrl(const QString &text)
{
    // scheme://rest up to whitespace or a quote; cut at the first '?' or '#'.
    static const QRegularExpression url(QStringLiteral(R"(([A-Za-z][A-Za-z0-9+.\-]*://[^\s?#"'<>]*)[?#][^\s"'<>]*)"));
    QString out = text;
    out.replace(url, QStringLiteral("\\1"));
    return out;
}

} // namespace nuvra_chat
