// Reports to the service manager that started the daemon in the foreground: one datagram per
// state change on the socket named by NOTIFY_SOCKET, as sd_notify sends them. No library:
// the program needs nothing beyond libc.
#include "ApTovikPower.h"
#include "ApTmStr.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace
{

constexpr char_t kNotifyVariable[] = "NOTIFY_SOCKET";

struct sockaddr_un sNotifyAddress
{
};
socklen_t sNotifyAddressLength = 0; // 0: nobody asked for reports

} // namespace

void ApTmNotifyTake()
{
    const char_t* pName = getenv(kNotifyVariable);
    if (pName != nullptr)
    {
        const size_t length = strlen(pName);
        // A path, or an abstract name written with a leading '@'; other address kinds are
        // not understood and get no reports.
        if ((pName[0] == '/' || pName[0] == '@') && length >= 2 &&
            length < sizeof(sNotifyAddress.sun_path))
        {
            sNotifyAddress.sun_family = AF_UNIX;
            memcpy(sNotifyAddress.sun_path, pName, length);
            const bool abstract = pName[0] == '@';
            if (abstract)
            {
                sNotifyAddress.sun_path[0] = '\0';
            }
            // An abstract name is exactly its bytes; a path carries its terminating zero.
            sNotifyAddressLength =
                static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length +
                                       (abstract ? 0 : 1));
        }
        // The commands are not the service: their own reports would only be refused.
        (void)unsetenv(kNotifyVariable);
    }
}

void ApTmNotifySend(const char_t* pState)
{
    if (sNotifyAddressLength == 0)
    {
        return;
    }
    int_t err = 0;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        err = errno;
    }
    else
    {
        const size_t length = strlen(pState);
        const ssize_t sent =
            sendto(fd, pState, length, MSG_NOSIGNAL,
                   reinterpret_cast<const struct sockaddr*>(&sNotifyAddress), sNotifyAddressLength);
        err = sent < 0 ? errno : (static_cast<size_t>(sent) == length ? 0 : EMSGSIZE);
        close(fd);
    }
    // The daemon works on without the report; the manager's time-outs deal with its absence.
    if (err != 0)
    {
        syslog(LOG_INFO, ApTmStrErrNotify, strerror(err));
    }
}
