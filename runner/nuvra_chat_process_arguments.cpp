#include "nuvra_chat_process_arguments.h"

#include <cstring>

namespace nuvra_chat::runner
{

ProcessArguments::ProcessArguments(int argc, char *argv[]) : m_argc(argc)
{
    m_copies.reserve(std::size_t(argc));
    for (int i = 0; i < argc; ++i)
        m_copies.emplace_back(argv[i]);
    for (QByteArray &copy : m_copies)
        m_argv.push_back(copy.data());
    m_argv.push_back(nullptr);
    // The kernel reads the command line from this memory whenever it is
    // asked: overwritten in place (the ends of the texts stay), a link is
    // gone from it at once.
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-')
            std::memset(argv[i], 0, std::strlen(argv[i]));
    }
}

QStringList ProcessArguments::options() const
{
    QStringList options;
    for (std::size_t i = 1; i < m_copies.size(); ++i) {
        if (m_copies[i].startsWith('-'))
            options.append(QString::fromLocal8Bit(m_copies[i]));
    }
    return options;
}

} // namespace nuvra_chat::runner
