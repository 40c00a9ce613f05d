#pragma once

#include <QString>

namespace nuvra_chat
{

// Reduces a message's media JSON to the keys the screens use before it is
// cached: whether a thumbnail exists survives, the thumbnail itself, internal
// paths and download addresses do not. Keeps the order of the surviving keys
// and their values untouched; "" when nothing is left or the text is not a
// JSON object.
QString sanitizeMediaJson(const QString &text);

} // namespace nuvra_chat
