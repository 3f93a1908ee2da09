/*
 * Accept loop of the billing-side test server. Listen binds an IPv4 TCP socket and reports the
 * real port, then Run polls it and hands each accepted socket to a CSrvConnection on a detached
 * thread. Connections share the CServer, its scenario and its state maps, so it must outlive them.
 * Stop only sets a flag that Run notices within one poll period.
 */
#include "Server.h"

#include "CSrvConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

CServer::CServer(Scenario s) : scenario(std::move(s)) {}

uint16_t CServer::Listen(const std::string& address, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + address);
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error("bind " + address + ":" + std::to_string(port) + ": " +
                                 std::strerror(errno));
    if (::listen(listenFd, 64) != 0)
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    // Read back the address so that port 0 yields the port the system chose.
    socklen_t len = sizeof sa;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    boundAddress = text;
    return ntohs(sa.sin_port);
}

void CServer::Run()
{
    while (!stopping)
    {
        pollfd p{listenFd, POLLIN, 0};
        // The 200 ms timeout makes the loop recheck stopping at least that often; poll errors and
        // timeouts just loop again.
        const int r = ::poll(&p, 1, 200);
        if (r <= 0)
            continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        const std::string peerName = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
        // Connection numbers start at 1 and count every accepted socket.
        const int id = nextConnection++;
        // The lambda copies fd, id and peerName; the detached thread owns the socket through
        // CSrvConnection.
        std::thread(
            [this, fd, id, peerName]
            {
                CSrvConnection c(*this, fd, id, peerName);
                c.Run();
            })
            .detach();
    }
    ::close(listenFd);
}
