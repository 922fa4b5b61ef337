// One emulated terminal served directly on a local socket, as the SDK's
// direct engine reaches it: socket frames [u32 L][38-byte header][body]
// [u32 extension length][extension] both ways, no control requests, one
// terminal. Published in shared memory with type 1 when asked.
//
//   emterm::Tasks tasks;                         // the terminal
//   dsvc::DirectService service(tasks, path);    // listening when it returns
//   service.publish();                           // {1, pid, path} in shared memory
//   tasks.script(...);                           // misbehave on purpose
//   service.drop_clients();                      // as if the terminal went away
//
// Several clients may be connected; the requests of each reach the terminal
// under a session id of the client's own, so that their request ids may
// collide, and the answers go back to their client with session id 0. A
// script's removal of the terminal closes every client.
#ifndef TAVRO_DIRECT_SERVICE_H
#define TAVRO_DIRECT_SERVICE_H

#include "terminal_tasks.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace dsvc {

struct Stats {
    std::size_t accepted = 0;   // clients served
    std::size_t refused = 0;    // clients of another user, beyond the limit, or without a descriptor
    std::size_t foreign = 0;    // requests that are not the SDK's, dropped
    std::size_t dropped = 0;    // clients closed for a malformed frame or too slow a read
    std::size_t clients = 0;    // connected now
    std::size_t frames_in = 0;  // requests passed to the terminal
    std::size_t frames_out = 0; // frames written to clients
    std::size_t paused = 0;     // clients not read for now: too much of theirs waits
    std::size_t held = 0;       // bytes held for clients: partial frames, unread answers
};

class DirectService {
public:
    // Serves the terminal on a socket at `path` (mode 0600: only this user,
    // or root, may connect). A socket file left by a service that is gone is
    // taken over; anything else at the path makes it throw
    // std::runtime_error.
    DirectService(emterm::Tasks& tasks, const std::string& path);
    // Closes the clients, removes the record and the socket file.
    ~DirectService();
    DirectService(const DirectService&) = delete;
    DirectService& operator=(const DirectService&) = delete;

    const std::string& path() const;
    // Publishes {type 1, this process's id, the path}; false when another
    // live publisher holds the record.
    bool publish();
    void unpublish();
    // Closes every client now.
    void drop_clients();

    Stats stats() const;
    bool wait_until(const std::function<bool(const Stats&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace dsvc

#endif
