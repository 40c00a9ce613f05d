#pragma once

#include <QByteArray>
#include <QStringList>

#include <vector>

namespace nuvra_chat::runner
{

// The process's command line is readable by every user of the machine
// (/proc/<pid>/cmdline, unless /proc is mounted with hidepid), and a link
// handed to the app (a sign-in link) carries an account's tokens. This takes
// a copy of the arguments for the process to read and blanks, in the
// process's own argument memory, every argument that is not an option, so
// that from then on the command line shows the program and its options only.
// Made first thing in main(); the copy is what Qt is given.
class ProcessArguments
{
public:
    ProcessArguments(int argc, char *argv[]);
    ProcessArguments(const ProcessArguments &) = delete;
    ProcessArguments &operator=(const ProcessArguments &) = delete;

    // Qt's application keeps a reference to the count and the array.
    int &argc() { return m_argc; }
    char **argv() { return m_argv.data(); }
    // The arguments given as options ("-x", "--name"), Qt's own among them
    // (Qt takes those out of argv()).
    QStringList options() const;

private:
    int m_argc;
    std::vector<QByteArray> m_copies;
    std::vector<char *> m_argv;
};

} // namespace nuvra_chat::runner
