// How a failure text from the AI service is shown: without a provider's
// name, an address, a key or a model name. The rules run in this order; each
// rewrites what the earlier ones left.
#include "data/ai/nuvra_chat_cloud_ai_api.h"

#include <QRegularExpression>

namespace nuvra_chat::detail
{

QString aiProviderNeutralErrorDetail(const QString &text)
{
    const auto ci = QRegularExpression::CaseInsensitiveOption;
    struct Rule {
        QRegularExpression pattern;
        QString replacement;
    };
    static const Rule rules[] = {
        {QRegularExpression(QStringLiteral(R"(https?:\/\/\S+)"), ci), QStringLiteral("AI service")},
        // The app's own AI layer, named after the language the app is written in.
        {QRegularExpression(QStringLiteral(R"((?<![\w+])C\+\+ AI layer\b)"), ci), QStringLiteral("app")},
        {QRegularExpression(QStringLiteral(R"(\b[A-Za-z][\w.-]*\s+API key\b)"), ci),
         QStringLiteral("AI service configuration")},
        {QRegularExpression(QStringLiteral(R"(\bAPI key\b)"), ci), QStringLiteral("configuration")},
        {QRegularExpression(QStringLiteral(R"(\b[A-Za-z][\w.-]*\s+request\b)"), ci), QStringLiteral("AI request")},
        {QRegularExpression(QStringLiteral(R"(\b[A-Za-z][\w.-]*\s+response\b)"), ci), QStringLiteral("AI response")},
        {QRegularExpression(QStringLiteral(R"(\b[A-Za-z][\w.-]*\s+streaming\b)"), ci), QStringLiteral("AI streaming")},
        {QRegularExpression(QStringLiteral(R"(\bcurrent model\b)"), ci), QStringLiteral("selected configuration")},
        {QRegularExpression(QStringLiteral(R"(\bmodel\b)"), ci), QStringLiteral("configuration")},
        // A word with a digit in it: a model, version or host name.
        {QRegularExpression(QStringLiteral(R"(\b[A-Za-z][A-Za-z0-9.-]*\d[A-Za-z0-9.-]*\b)")),
         QStringLiteral("AI service")},
    };
    static const QRegularExpression whiteSpace(QStringLiteral(R"(\s+)"));
    static const QRegularExpression notConfigured(
        QStringLiteral(R"(\b(configuration|AI service configuration)\b.*\bnot configured\b)"), ci);

    QString out = text.trimmed();
    if (out.isEmpty())
        return out;
    for (const Rule &rule : rules)
        out.replace(rule.pattern, rule.replacement);
    out = out.replace(whiteSpace, QStringLiteral(" ")).trimmed();
    if (notConfigured.match(out).hasMatch())
        return QStringLiteral("Nuvra Chat AI is not available now.");
    return out;
}

} // namespace nuvra_chat::detail
