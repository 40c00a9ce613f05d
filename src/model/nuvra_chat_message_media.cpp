/*
 * Reads single values out of a message's media JSON, tolerating missing keys and unexpected kinds.
 * The forms that take a message decode its media on each call and pass it to the forms that take
 * the decoded object.
 */
#include "nuvra_chat_message_media.h"

#include "core/nuvra_chat_strings.h"

namespace nuvra_chat::detail
{

namespace
{

bool isNonBlankText(const Json &value)
{
    return value.is_string() && !isBlank(toQString(value.get_ref<const std::string &>()));
}

} // namespace

QString messageMediaString(const Json &media, std::string_view key)
{
    // Absent, non-string and blank values all come back as an empty string.
    const Json &value = member(media, key);
    if (!value.is_string())
        return {};
    return trimWs(toQString(value.get_ref<const std::string &>()));
}

QString stringMediaField(const NuvraChatMessage &message, std::string_view key)
{
    return messageMediaString(message.media(), key);
}

std::optional<double> numMediaValue(const Json &media, std::string_view key)
{
    return lenientDouble(member(media, key));
}

std::optional<double> numMediaField(const NuvraChatMessage &message, std::string_view key)
{
    return numMediaValue(message.media(), key);
}

// A boolean or text flag decides alone: "false" wins even when a thumbnail address is present.
// With a flag of another kind, or none, a non-blank address or inline thumbnail is enough.
bool hasThumbnail(const Json &media)
{
    const Json &flag = member(media, "has_thumbnail");
    if (flag.is_boolean())
        return flag.get<bool>();
    if (flag.is_string())
        return trimWs(toQString(flag.get_ref<const std::string &>())).toLower() == QLatin1String("true");
    return isNonBlankText(member(media, "thumbnail_url")) || isNonBlankText(member(media, "thumbnail_b64"));
}

} // namespace nuvra_chat::detail
