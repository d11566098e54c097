// Test preload: counts the heap allocations that the program's own code makes, that is the
// calls of malloc, calloc, realloc, aligned allocation and operator new whose caller lies in
// the main executable. Allocations inside the C and C++ libraries (stdio buffers, syslog,
// strerror) or in other preloads have their caller elsewhere and are not counted.
//
// At exit each process appends "<pid> <count> <bytes>" to $TOVIKREL_ALLOC_LOG.
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C"
{
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace
{

struct Range
{
    uintptr_t begin;
    uintptr_t end;
};

Range exeRanges[16];
int exeRangeCount = -1;
std::atomic<long> count{0};
std::atomic<long> bytes{0};

int collect(dl_phdr_info* info, size_t, void*)
{
    // The main program comes first, with an empty name.
    for (int i = 0; i < info->dlpi_phnum && exeRangeCount < 16; ++i)
    {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0)
        {
            const uintptr_t b = info->dlpi_addr + ph.p_vaddr;
            exeRanges[exeRangeCount++] = {b, b + ph.p_memsz};
        }
    }
    return 1; // stop after the main program
}

bool fromProgram(const void* caller)
{
    if (exeRangeCount < 0)
    {
        exeRangeCount = 0;
        dl_iterate_phdr(collect, nullptr);
    }
    const auto a = reinterpret_cast<uintptr_t>(caller);
    for (int i = 0; i < exeRangeCount; ++i)
    {
        if (a >= exeRanges[i].begin && a < exeRanges[i].end)
            return true;
    }
    return false;
}

void note(const void* caller, size_t size)
{
    if (fromProgram(caller))
    {
        count.fetch_add(1);
        bytes.fetch_add(static_cast<long>(size));
    }
}

__attribute__((destructor)) void report()
{
    const char* path = getenv("TOVIKREL_ALLOC_LOG");
    if (path == nullptr)
        return;
    char line[64];
    const int n = snprintf(line, sizeof line, "%d %ld %ld\n", static_cast<int>(getpid()),
                           count.load(), bytes.load());
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
    {
        (void)!write(fd, line, static_cast<size_t>(n));
        close(fd);
    }
}

void* newOrNull(size_t size, const void* caller)
{
    note(caller, size);
    return __libc_malloc(size == 0 ? 1 : size);
}

} // namespace

extern "C"
{

void* malloc(size_t size)
{
    note(__builtin_return_address(0), size);
    return __libc_malloc(size);
}

void* calloc(size_t n, size_t size)
{
    note(__builtin_return_address(0), n * size);
    return __libc_calloc(n, size);
}

void* realloc(void* p, size_t size)
{
    note(__builtin_return_address(0), size);
    return __libc_realloc(p, size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    note(__builtin_return_address(0), size);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    note(__builtin_return_address(0), size);
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : ENOMEM;
}

void free(void* p)
{
    __libc_free(p);
}

} // extern "C"

void* operator new(size_t size)
{
    void* p = newOrNull(size, __builtin_return_address(0));
    if (p == nullptr)
        abort();
    return p;
}

void* operator new[](size_t size)
{
    void* p = newOrNull(size, __builtin_return_address(0));
    if (p == nullptr)
        abort();
    return p;
}

void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return newOrNull(size, __builtin_return_address(0));
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return newOrNull(size, __builtin_return_address(0));
}

void operator delete(void* p) noexcept
{
    __libc_free(p);
}

void operator delete[](void* p) noexcept
{
    __libc_free(p);
}

void operator delete(void* p, size_t) noexcept
{
    __libc_free(p);
}

void operator delete[](void* p, size_t) noexcept
{
    __libc_free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    __libc_free(p);
}
