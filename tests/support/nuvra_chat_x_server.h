#pragma once

#include <QString>

#include <sys/types.h>

namespace nuvra_chat::testing
{

// A private X server (Xvfb, 24-bit, no network) for tests that must see what
// a real display shows: the server picks a free display number itself, so
// parallel tests never race for one. Stopped when destroyed.
class PrivateXServer
{
public:
    PrivateXServer() = default;
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer &) = delete;
    PrivateXServer &operator=(const PrivateXServer &) = delete;

    // Starts the server and waits until it takes connections; false with
    // error() set when it cannot.
    bool start(int width = 1400, int height = 900);
    // ":N", once started.
    QString display() const { return m_display; }
    QString error() const { return m_error; }

private:
    pid_t m_pid = -1;
    QString m_display;
    QString m_error;
};

} // namespace nuvra_chat::testing
