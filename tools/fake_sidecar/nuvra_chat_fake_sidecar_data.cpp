/*
 * Turns a JSON data set into the chats, messages, contacts, pictures and media files the fake
 * answers from. A set is laid over a default linked account; then each chat has its relative times
 * resolved, its media made and its messages sorted, in that order, because sorting needs real
 * times. The base for relative times is passed in, and keptBaseTime() supplies one that stays the
 * same across restarts. Structural errors such as a chat without an id end the load with a
 * FormatError.
 */
#include "nuvra_chat_fake_sidecar_data.h"

#include "core/nuvra_chat_exceptions.h"
#include "nuvra_chat_fake_process.h"
#include "nuvra_chat_fake_sidecar_media.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QRegularExpression>

#include <algorithm>

namespace nuvra_chat::fake_sidecar
{

namespace
{

// "now", "now-45s", "now-3h15m", "now-2d": a time before the start.
std::optional<QDateTime> relativeTime(const QString &text, const QDateTime &now)
{
    // Units may come in any order and add up: "now-3h15m" is 3 * 3600 + 15 * 60 = 11700 seconds
    // back. Plain "now" captures nothing, so the loop below finds no parts and the offset stays 0.
    static const QRegularExpression form(QStringLiteral("^now(?:-((?:\\d+[dhms])+))?$"));
    const auto match = form.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    qint64 seconds = 0;
    static const QRegularExpression part(QStringLiteral("(\\d+)([dhms])"));
    for (auto it = part.globalMatch(match.captured(1)); it.hasNext();) {
        const auto p = it.next();
        const qint64 n = p.captured(1).toLongLong();
        const QChar unit = p.captured(2).at(0);
        seconds += unit == u'd' ? n * 86400 : unit == u'h' ? n * 3600 : unit == u'm' ? n * 60 : n;
    }
    return now.addSecs(-seconds);
}

void resolveTimes(Json &object, const QDateTime &now)
{
    // Only texts of the "now" form are rewritten; an absolute time stays as the set wrote it. The
    // literal Z in the format is true only because of the conversion to UTC before it.
    for (const char *key : {"timestamp", "last_message_at", "read_mark_at", "history_conversation_at"}) {
        const Json &value = member(object, key);
        if (!value.is_string())
            continue;
        if (const auto time = relativeTime(toQString(value.get<std::string>()), now))
            object[key] = toStd(time->toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")));
    }
}

int intOf(const Json &object, const char *key, int fallback)
{
    const Json &value = member(object, key);
    return value.is_number() ? value.get<int>() : fallback;
}

// Makes the file a message's "file" entry describes, and completes its media object.
FakeMedia makeMedia(const Json &recipe, Json &media, int seed)
{
    // A recipe without "generate" gives an empty kind and so ends in the FormatError below, like
    // an unknown one. What the branches write into the media object (sizes, pages, seconds)
    // replaces what the set said there, so the message agrees with the file made.
    const QString kind = textOf(recipe, "generate");
    FakeMedia file;
    file.fileName = textOf(media, "file_name");
    if (kind == QLatin1String("picture")) {
        const int width = intOf(recipe, "width", 640);
        const int height = intOf(recipe, "height", 480);
        file.bytes = generatePicture(width, height, intOf(recipe, "hue", 200), seed);
        file.mimeType = "image/png";
        file.thumbnail = generateThumbnail(file.bytes, 96);
        file.thumbnailMimeType = "image/png";
        media["width"] = width;
        media["height"] = height;
        media["has_thumbnail"] = true;
    } else if (kind == QLatin1String("pdf")) {
        // An entry that is no string becomes an empty line, so the lines after it keep their
        // place.
        QStringList lines;
        for (const Json &line : member(recipe, "lines"))
            lines.append(line.is_string() ? toQString(line.get<std::string>()) : QString());
        const int pages = std::max(1, intOf(recipe, "pages", 1));
        file.bytes = generatePdf(textOf(recipe, "title"), lines, pages);
        file.mimeType = "application/pdf";
        media["page_count"] = pages;
    } else if (kind == QLatin1String("voice")) {
        const double seconds = member(recipe, "seconds").is_number() ? member(recipe, "seconds").get<double>() : 4.0;
        file.bytes = generateVoiceNote(seconds, seed);
        file.mimeType = "audio/wav";
        // The message carries whole seconds while the file is made with the exact length: 2.5 is
        // announced as 3.
        media["seconds"] = int(std::lround(seconds));
    } else if (kind == QLatin1String("video")) {
        const double seconds = member(recipe, "seconds").is_number() ? member(recipe, "seconds").get<double>() : 3.0;
        const int width = intOf(recipe, "width", 320);
        const int height = intOf(recipe, "height", 240);
        const int hue = intOf(recipe, "hue", 160);
        file.bytes = generateVideo(seconds, width, height, hue);
        file.mimeType = "video/x-msvideo";
        file.thumbnail = generateThumbnail(generateVideoPoster(width, height, hue), 240);
        file.thumbnailMimeType = "image/png";
        media["seconds"] = int(std::lround(seconds));
        media["width"] = width;
        media["height"] = height;
        media["has_thumbnail"] = true;
    } else {
        throw FormatError(QStringLiteral("Unknown media to generate: %1").arg(kind));
    }
    // A type given by the set stays in the message, even where it differs from the type stored
    // with the file. The length is always the real one.
    if (!media.contains("mime_type"))
        media["mime_type"] = file.mimeType.toStdString();
    media["file_length"] = file.bytes.size();
    return file;
}

} // namespace

QString textOf(const Json &object, const char *key)
{
    const Json &value = member(object, key);
    return value.is_string() ? toQString(value.get<std::string>()) : QString();
}

// The common start of fromDataSet() and generatedAccount(): whatever a data set leaves out keeps
// these values.
FakeSidecarData FakeSidecarData::connectedAccount()
{
    FakeSidecarData data;
    data.auth =
        Json{{"state", "connected"}, {"can_send", true}, {"requires_rescan", false}, {"preserve_nuvra_chat_data", true},
             {"qr_code", ""},        {"reason", ""}};
    data.account = Json{{"auth_state", "connected"},
                        {"can_send", true},
                        {"push_name", "Demo User"},
                        {"jid", "4915550000000@s.whatsapp.net"}};
    data.ownJids = Json::array({"4915550000000@s.whatsapp.net"});
    data.deviceId = QStringLiteral("4915550000000:7@s.whatsapp.net");
    return data;
}

FakeSidecarData FakeSidecarData::fromDataSet(const Json &set, const QDateTime &now)
{
    if (!set.is_object())
        throw FormatError(QStringLiteral("A data set is a JSON object"));
    FakeSidecarData data = connectedAccount();
    // Objects are replaced whole, not merged: an "auth" that holds only "state" leaves no
    // "can_send" behind.
    if (member(set, "auth").is_object())
        data.auth = set["auth"];
    if (member(set, "account").is_object())
        data.account = set["account"];
    if (member(set, "own_jids").is_array())
        data.ownJids = set["own_jids"];
    if (member(set, "device_id").is_string())
        data.deviceId = textOf(set, "device_id");

    // Each contact is a copy, so taking out its avatar and moving it on leaves the caller's set as
    // it was.
    for (Json contact : member(set, "contacts")) {
        if (!contact.is_object())
            continue;
        if (member(contact, "avatar").is_object()) {
            const QByteArray png = generateAvatar(96, intOf(contact["avatar"], "hue", 0));
            data.avatars.insert(textOf(contact, "jid"), FakeMedia{png, "image/png", {}, {}, {}});
            contact.erase("avatar");
        }
        data.contacts.push_back(std::move(contact));
    }

    // Counts through all chats, giving each file its own seed. A file added early in the set
    // therefore shifts the seeds of those after it.
    int seed = 0;
    for (Json chat : member(set, "chats")) {
        if (!chat.is_object())
            continue;
        const QString chatId = textOf(chat, "id");
        if (chatId.isEmpty())
            throw FormatError(QStringLiteral("A chat of the data set has no id"));
        if (!chat.contains("account_id"))
            chat["account_id"] = "default";
        if (member(chat, "avatar").is_object()) {
            const QByteArray png = generateAvatar(96, intOf(chat["avatar"], "hue", 0));
            // Chats come after contacts, so a chat's picture replaces that of a contact with the
            // same jid.
            const QString jid = textOf(chat, "jid").isEmpty() ? chatId : textOf(chat, "jid");
            data.avatars.insert(jid, FakeMedia{png, "image/png", {}, {}, {}});
            chat.erase("avatar");
        }
        Json messages = member(chat, "messages").is_array() ? chat["messages"] : Json::array();
        chat.erase("messages");
        resolveTimes(chat, now);
        for (Json &message : messages) {
            resolveTimes(message, now);
            if (!message.contains("chat_id"))
                message["chat_id"] = toStd(chatId);
            if (!message.contains("account_id"))
                message["account_id"] = "default";
            // A working copy: makeMedia() completes it first, and only then is it stored as text,
            // so "media_json" includes the size and type of the file made. A message with neither
            // "media" nor "file" gets no "media_json" here.
            Json media = member(message, "media").is_object() ? message["media"] : Json::object();
            if (member(message, "file").is_object()) {
                // The message id doubles as the media id, so of two messages with the same id the
                // later file wins.
                data.media.insert(textOf(message, "id"), makeMedia(message["file"], media, ++seed));
                message.erase("file");
            }
            message.erase("media");
            if (!media.empty())
                message["media_json"] = media.dump();
        }
        // Newest first, as the sidecar answers.
        std::stable_sort(messages.begin(), messages.end(), [](const Json &a, const Json &b) {
            // Compares parsed times, not texts, so that different UTC offsets or precision do not
            // upset the order. Messages with equal times keep the order of the set.
            return QDateTime::fromString(textOf(a, "timestamp"), Qt::ISODateWithMs) >
                   QDateTime::fromString(textOf(b, "timestamp"), Qt::ISODateWithMs);
        });
        // Relies on the sort above: the front message is the newest. A time given in the set wins.
        if (!chat.contains("last_message_at") && !messages.empty())
            chat["last_message_at"] = messages.front()["timestamp"];
        data.messages.insert(chatId, std::move(messages));
        data.chats.push_back(std::move(chat));
    }
    return data;
}

FakeSidecarData FakeSidecarData::loadDataSet(const QString &path, const QDateTime &base)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FormatError(QStringLiteral("Cannot read the data set %1").arg(path));
    const QByteArray bytes = file.readAll();
    return fromDataSet(parseJson(std::string_view(bytes.constData(), size_t(bytes.size()))), base);
}

QDateTime keptBaseTime(const QString &runtimeDir, const QDateTime &now)
{
    if (runtimeDir.isEmpty())
        return now;
    const QString path = QDir(runtimeDir).filePath(QStringLiteral("fake_sidecar_base_time"));
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        // The trim removes the newline written below, which is not part of the time. Once a time
        // is kept, `now` no longer counts: "now-2h" names the same moment on each later start.
        const QDateTime kept = QDateTime::fromString(QString::fromLatin1(file.read(64)).trimmed(), Qt::ISODateWithMs);
        if (kept.isValid())
            return kept;
        file.close();
    }
    // First start (or a file that holds no time): this start's time is kept.
    QSaveFile out(path);
    // The folder has to exist before the file can be opened in it. Until commit() succeeds, a file
    // already there stays untouched; a failure at any step is only logged, and this run goes on
    // with `now`.
    if (!QDir().mkpath(runtimeDir) || !out.open(QIODevice::WriteOnly) ||
        out.write(now.toUTC().toString(Qt::ISODateWithMs).toLatin1() + '\n') < 0 || !out.commit())
        writeLogLine(QStringLiteral("fake sidecar: cannot keep the base time in %1; times count from now").arg(path));
    return now;
}

} // namespace nuvra_chat::fake_sidecar
