// Outside programs for end-to-end tests: temporary directories, ports, services, HTTP.
#include "TovikTestServices.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Starts outside programs in the background and talks to them from a test. A child is tracked by
// pid_ until running() or stop() reaps it and keeps its wait status; after that it gets no more
// signals. Its output goes to a log file that is read back as text. Ports are found by binding and
// letting go again, and pages are fetched over a loopback connection with a deadline on the
// answer.
extern char** environ;

namespace tovik_test
{

namespace
{

using Clock = std::chrono::steady_clock;

[[noreturn]] void failErrno(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A descriptor closed on every way out of the function that opened it.
struct Fd
{
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The '=' belongs to the compared prefix, so an entry such as LD_PRELOAD_X=1 is kept.
bool simulatorVariable(const char* entry)
{
    for (const char* name : {"LD_PRELOAD=", "TOVIKSIM_STATE="})
        if (std::strncmp(entry, name, std::strlen(name)) == 0)
            return true;
    return false;
}

} // namespace

TempDir::TempDir(const std::string& prefix)
{
    // mkdtemp overwrites the six X in place, so pattern holds the real path afterwards.
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        failErrno("mkdtemp " + pattern);
    path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string findProgram(std::initializer_list<const char*> paths)
{
    for (const char* p : paths)
    {
        struct stat st{};
        // A directory can pass the X_OK test as well, hence the check for a regular file.
        if (stat(p, &st) == 0 && S_ISREG(st.st_mode) && access(p, X_OK) == 0)
            return p;
    }
    return "";
}

// A TCP socket for the loopback address of port (0: any free one), with that address.
int loopbackSocket(int port, sockaddr_in& addr)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        failErrno("socket");
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return fd;
}

int freeLoopbackPort()
{
    sockaddr_in addr{};
    // With port 0 the kernel picks the port and getsockname tells which. The socket closes on
    // return, which frees the port for the service to bind.
    Fd s{loopbackSocket(0, addr)};
    if (bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        failErrno("bind 127.0.0.1:0");
    socklen_t len = sizeof addr;
    if (getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        failErrno("getsockname");
    return ntohs(addr.sin_port);
}

void writeFile(const std::string& path, const std::string& text, mode_t mode)
{
    {
        std::ofstream out(path, std::ios::trunc);
        out << text;
        // The text may still sit in the stream's buffer, so a full disk can show only at the
        // flush.
        if (!out.flush())
            throw std::runtime_error("cannot write " + path);
    }
    // Creating a file applies the umask and opening an existing one keeps its old mode; chmod sets
    // the exact mode in both cases.
    if (chmod(path.c_str(), mode) != 0)
        failErrno("chmod " + path);
}

std::string readFileText(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Service::Service(std::vector<std::string> argv, const std::string& logPath,
                 const std::vector<std::string>& env)
    : logPath_(logPath)
{
    if (argv.empty())
        throw std::runtime_error("Service: no program");
    // Everything the child needs is built before the fork.
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e)
        if (!simulatorVariable(*e))
            envText.emplace_back(*e);
    envText.insert(envText.end(), env.begin(), env.end());
    // Pointers are taken only when both string lists are complete, because a growing vector moves
    // its strings. execve needs each array to end with a null.
    std::vector<char*> envp, args;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);

    Fd log{open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)};
    Fd null{open("/dev/null", O_RDONLY | O_CLOEXEC)};
    if (log.fd < 0 || null.fd < 0)
        failErrno("open " + logPath);
    // A successful exec closes the child's write end, so the parent reads 0 bytes; a failed one
    // sends errno as one int.
    int execPipe[2];
    if (pipe2(execPipe, O_CLOEXEC) != 0)
        failErrno("pipe2");
    Fd readEnd{execPipe[0]};
    pid_ = fork();
    if (pid_ < 0)
    {
        close(execPipe[1]);
        failErrno("fork");
    }
    if (pid_ == 0)
    {
        (void)setpgid(0, 0);
        // The copies made by dup2 lose close-on-exec, so just these three descriptors of the ones
        // opened here reach the program.
        dup2(null.fd, 0);
        dup2(log.fd, 1);
        dup2(log.fd, 2);
        execve(args[0], args.data(), envp.data());
        const int err = errno;
        (void)!write(execPipe[1], &err, sizeof err);
        _exit(127);
    }
    // The parent's copy must be closed before the read, which would otherwise never see end of
    // file.
    close(execPipe[1]);
    int err = 0;
    if (read(readEnd.fd, &err, sizeof err) == static_cast<ssize_t>(sizeof err))
    {
        int status = 0;
        (void)waitpid(pid_, &status, 0);
        status_ = status;
        // waitpid may have changed errno, so the child's value is put back for the message.
        errno = err;
        failErrno("exec " + argv[0]);
    }
}

Service::~Service()
{
    (void)stop();
}

bool Service::running()
{
    // Once reaped, the pid may belong to another process, so it is not waited for again.
    if (status_ || pid_ <= 0)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_)
    {
        status_ = status;
        return false;
    }
    return true;
}

std::optional<int> Service::stop(Millis grace)
{
    // Our own child, not yet reaped: its pid cannot have been reused.
    if (!running())
        return std::nullopt;
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + grace;
    // Each running() call also reaps, so a child that ends within the grace period leaves its
    // status in status_ and the SIGKILL branch is skipped.
    while (running() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (running())
    {
        kill(pid_, SIGKILL);
        int status = 0;
        (void)waitpid(pid_, &status, 0);
        status_ = status;
    }
    return status_;
}

std::optional<std::string> httpGet(int port, const std::string& path, Millis timeout)
{
    sockaddr_in addr{};
    Fd s{loopbackSocket(port, addr)};
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return std::nullopt;
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
        return std::nullopt;
    std::string answer;
    const auto deadline = Clock::now() + timeout;
    // HTTP/1.0 without keep-alive ends the answer by closing the connection, so reading goes on
    // until end of file. The deadline spans all reads together, so a slow trickle of bytes cannot
    // extend it.
    for (;;)
    {
        const auto left =
            std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd p{s.fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            return std::nullopt;
        char buf[4096];
        const ssize_t n = read(s.fd, buf, sizeof buf);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
    }
    const size_t body = answer.find("\r\n\r\n");
    // In "HTTP/1.1 200 OK" the status code starts at index 9. The two checks before it guarantee
    // at least 11 characters, so compare cannot throw for a short answer.
    if (answer.rfind("HTTP/1.", 0) != 0 || body == std::string::npos ||
        answer.compare(9, 3, "200") != 0)
        return std::nullopt;
    return answer.substr(body + 4);
}

} // namespace tovik_test
