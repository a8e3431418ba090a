#pragma once

// A socketcand server for one virtual bus, so that standard CAN tools (the
// socketcand interface of python-can, its logger and player) join the bus.
//
// It listens on 127.0.0.1 only. Each client is greeted with "< hi >", opens
// the bus with "< open BUS >" ("< ok >"; another name is refused and the
// connection closed), switches to raw mode with "< rawmode >" ("< ok >"),
// then receives every frame of the other bus members as "< frame ... >" and
// puts its "< send ... >" frames on the bus (see SocketcandText.h). Each
// opened client is a bus member of its own, so clients see each other's
// frames but not their own. "< echo >" is answered in every mode and
// "< bcmmode >" stops the frames; the broadcast-manager, control and ISO-TP
// commands are answered with "< error ... >", as is anything malformed.
//
// python-can 4.1 reads each handshake reply with a single read and compares
// it exactly, and drops the character after the last complete element of
// each read. So handshake replies go out bare, frames start
// Options::rawModeSettle after the "< ok >" of raw mode (they wait, none is
// lost), and in raw mode each element is preceded by one space.
//
// One thread serves every client with poll(). While kOutputHold bytes wait
// for a client that reads slowly, its frames wait in its bus member's queue
// (which drops beyond its capacity, never slowing the bus) and its input is
// not read; one whose waiting output still grows beyond kMaxOutput is
// dropped, as is one that vanishes. Nothing a client sends stops the server
// or the other clients.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class SocketcandBridge {
public:
    struct Options {
        std::string bus; // the virtual bus served
        std::string vbusRoot; // folder of the buses; empty: vbus::rootFolder()
        uint16_t port = 0; // TCP port on 127.0.0.1; 0: a free one
        std::size_t maxClients = 32;
        std::chrono::milliseconds rawModeSettle { 100 };
    };

    // Bytes waiting for one client beyond which it gets no more frames and
    // its input is not read.
    static constexpr std::size_t kOutputHold = 256 * 1024;
    // Bytes waiting for one client beyond which it is dropped.
    static constexpr std::size_t kMaxOutput = 4 * 1024 * 1024;

    // Listens and starts serving; null with the reason in `error` when the
    // bus name is invalid, the bus cannot be joined or the port is taken.
    static std::unique_ptr<SocketcandBridge> start(const Options& options, std::string* error = nullptr);

    ~SocketcandBridge();
    SocketcandBridge(const SocketcandBridge&) = delete;
    SocketcandBridge& operator=(const SocketcandBridge&) = delete;

    // Closes every client and the listening socket and joins the thread.
    void stop();
    // Serving: false after stop() or when the serving thread failed.
    bool isRunning() const;

    uint16_t port() const;
    const std::string& bus() const;
    // Clients connected now.
    std::size_t clientCount() const;

private:
    struct Impl;
    explicit SocketcandBridge(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> d;
};
