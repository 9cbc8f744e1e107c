// io_fault_shim: an LD_PRELOAD library that makes chosen system calls of a real process fail, so a
// test can watch the real host meet a disk that refuses to read, write or flush.
//
// The rules live in the file named by TARNU_IO_FAULTS and are read again whenever that file is
// replaced (a test writes a new file and renames it into place), so faults can be switched on
// and off while the host runs. One rule a line:
//
//     CALL ERRNO PATTERN [count=N] [offset=N]
//
// CALL is open (open, openat), read (read, pread, readv), write (write, pwrite, writev), fsync
// (fsync, fdatasync), rename (rename, renameat, renameat2) or unlink (unlink, unlinkat). ERRNO is
// EIO, ENOSPC, EACCES, EROFS or EDQUOT, or KILL: the process kills itself with SIGKILL at that
// call, before it is made (a crash at that very point). PATTERN is matched against the path given
// to open, rename (the name renamed) and unlink, or the path of the descriptor (/proc/self/fd)
// for the others: a substring, or with a trailing '$' the end of the path. count limits the
// failures (else every call fails); offset limits read and write to calls whose range covers
// that byte. A failing call does nothing and returns -1 with errno set.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum call { CALL_OPEN, CALL_READ, CALL_WRITE, CALL_FSYNC, CALL_RENAME, CALL_UNLINK };

// The "errno" of a rule that kills the process instead.
#define KILL_PROCESS (-9)

struct rule {
    enum call call;
    int error;
    char pattern[512];
    int anchored;      // the pattern must end the path
    long remaining;    // failures left; -1: no limit
    long long offset;  // -1: any range
};

#define MAX_RULES 32

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct rule g_rules[MAX_RULES];
static int g_rule_count;
static struct stat g_seen;  // the rules file last read
static int g_loaded;

static int parse_errno(char const* name)
{
    if (strcmp(name, "EIO") == 0)
        return EIO;
    if (strcmp(name, "ENOSPC") == 0)
        return ENOSPC;
    if (strcmp(name, "EACCES") == 0)
        return EACCES;
    if (strcmp(name, "EROFS") == 0)
        return EROFS;
    if (strcmp(name, "EDQUOT") == 0)
        return EDQUOT;
    if (strcmp(name, "KILL") == 0)
        return KILL_PROCESS;
    return 0;
}

static int parse_call(char const* name, enum call* out)
{
    static char const* const names[] = { "open", "read", "write", "fsync", "rename", "unlink" };
    for (int i = 0; i < 6; ++i) {
        if (strcmp(name, names[i]) == 0) {
            *out = (enum call)i;
            return 1;
        }
    }
    return 0;
}

// Raw system calls only: the shim must not call the functions it replaces.
static void reload_locked(void)
{
    char const* file = getenv("TARNU_IO_FAULTS");
    if (!file)
        return;
    struct stat now;
    if (syscall(SYS_newfstatat, AT_FDCWD, file, &now, 0) != 0) {
        g_rule_count = 0;
        g_loaded = 0;
        return;
    }
    if (g_loaded && now.st_ino == g_seen.st_ino && now.st_mtim.tv_nsec == g_seen.st_mtim.tv_nsec
        && now.st_mtim.tv_sec == g_seen.st_mtim.tv_sec && now.st_size == g_seen.st_size)
        return;
    g_seen = now;
    g_loaded = 1;
    g_rule_count = 0;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char text[8192];
    long length = 0;
    for (;;) {
        long n = syscall(SYS_read, fd, text + length, sizeof text - 1 - (size_t)length);
        if (n <= 0)
            break;
        length += n;
    }
    syscall(SYS_close, fd);
    text[length] = '\0';
    char* save_line = NULL;
    for (char* line = strtok_r(text, "\n", &save_line); line && g_rule_count < MAX_RULES;
         line = strtok_r(NULL, "\n", &save_line)) {
        char* save_word = NULL;
        char* call_name = strtok_r(line, " \t", &save_word);
        char* error_name = call_name ? strtok_r(NULL, " \t", &save_word) : NULL;
        char* pattern = error_name ? strtok_r(NULL, " \t", &save_word) : NULL;
        struct rule rule = { .remaining = -1, .offset = -1 };
        if (!pattern || !parse_call(call_name, &rule.call) || !(rule.error = parse_errno(error_name)))
            continue;
        size_t pattern_length = strlen(pattern);
        if (pattern_length >= sizeof rule.pattern)
            continue;
        if (pattern_length > 1 && pattern[pattern_length - 1] == '$') {
            rule.anchored = 1;
            pattern[--pattern_length] = '\0';
        }
        memcpy(rule.pattern, pattern, pattern_length + 1);
        for (char* option = strtok_r(NULL, " \t", &save_word); option; option = strtok_r(NULL, " \t", &save_word)) {
            if (strncmp(option, "count=", 6) == 0)
                rule.remaining = strtol(option + 6, NULL, 10);
            else if (strncmp(option, "offset=", 7) == 0)
                rule.offset = strtoll(option + 7, NULL, 10);
        }
        g_rules[g_rule_count++] = rule;
    }
}

static int matches(struct rule const* rule, char const* path)
{
    if (!rule->anchored)
        return strstr(path, rule->pattern) != NULL;
    size_t path_length = strlen(path);
    size_t pattern_length = strlen(rule->pattern);
    return path_length >= pattern_length && strcmp(path + path_length - pattern_length, rule->pattern) == 0;
}

// The errno to fail with, or 0. `path` is null for descriptor calls (looked up only when needed).
static int injected(enum call call, char const* path, int fd, long long offset, size_t length)
{
    if (!getenv("TARNU_IO_FAULTS"))
        return 0;
    int saved_errno = errno;
    int error = 0;
    pthread_mutex_lock(&g_mutex);
    reload_locked();
    char resolved[4096];
    int have_path = path != NULL;
    for (int i = 0; i < g_rule_count && !error; ++i) {
        struct rule* rule = &g_rules[i];
        if (rule->call != call || rule->remaining == 0)
            continue;
        if (rule->offset >= 0 && (offset < 0 || rule->offset < offset || rule->offset >= offset + (long long)length))
            continue;
        if (!have_path) {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            long n = syscall(SYS_readlinkat, AT_FDCWD, link, resolved, sizeof resolved - 1);
            if (n < 0)
                break;
            resolved[n] = '\0';
            path = resolved;
            have_path = 1;
        }
        if (!matches(rule, path))
            continue;
        if (rule->remaining > 0)
            --rule->remaining;
        error = rule->error;
    }
    pthread_mutex_unlock(&g_mutex);
    errno = saved_errno;
    return error;
}

static long long current_offset(int fd) { return (long long)syscall(SYS_lseek, fd, 0, SEEK_CUR); }

#define REAL(name)                                                                                                     \
    static __typeof__(name)* real_##name;                                                                              \
    if (!real_##name)                                                                                                  \
    real_##name = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)
#define FAIL_IF(call_kind, path, fd, offset, length)                                                                   \
    do {                                                                                                               \
        int fault_ = injected(call_kind, path, fd, offset, length);                                                    \
        if (fault_ == KILL_PROCESS)                                                                                    \
            syscall(SYS_kill, (pid_t)syscall(SYS_getpid), SIGKILL);                                                    \
        if (fault_) {                                                                                                  \
            errno = fault_;                                                                                            \
            return -1;                                                                                                 \
        }                                                                                                              \
    } while (0)

static mode_t mode_argument(int flags, va_list arguments)
{
    return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? (mode_t)va_arg(arguments, int) : 0;
}

int open(char const* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    FAIL_IF(CALL_OPEN, path, -1, -1, 0);
    REAL(open);
    return real_open(path, flags, mode);
}

int open64(char const* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    FAIL_IF(CALL_OPEN, path, -1, -1, 0);
    REAL(open64);
    return real_open64(path, flags, mode);
}

int openat(int directory, char const* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    FAIL_IF(CALL_OPEN, path, -1, -1, 0);
    REAL(openat);
    return real_openat(directory, path, flags, mode);
}

int openat64(int directory, char const* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    FAIL_IF(CALL_OPEN, path, -1, -1, 0);
    REAL(openat64);
    return real_openat64(directory, path, flags, mode);
}

ssize_t read(int fd, void* buffer, size_t length)
{
    FAIL_IF(CALL_READ, NULL, fd, current_offset(fd), length);
    REAL(read);
    return real_read(fd, buffer, length);
}

ssize_t pread(int fd, void* buffer, size_t length, off_t offset)
{
    FAIL_IF(CALL_READ, NULL, fd, offset, length);
    REAL(pread);
    return real_pread(fd, buffer, length, offset);
}

ssize_t pread64(int fd, void* buffer, size_t length, off64_t offset)
{
    FAIL_IF(CALL_READ, NULL, fd, offset, length);
    REAL(pread64);
    return real_pread64(fd, buffer, length, offset);
}

ssize_t readv(int fd, struct iovec const* pieces, int count)
{
    FAIL_IF(CALL_READ, NULL, fd, -1, 0);
    REAL(readv);
    return real_readv(fd, pieces, count);
}

ssize_t write(int fd, void const* buffer, size_t length)
{
    FAIL_IF(CALL_WRITE, NULL, fd, current_offset(fd), length);
    REAL(write);
    return real_write(fd, buffer, length);
}

ssize_t pwrite(int fd, void const* buffer, size_t length, off_t offset)
{
    FAIL_IF(CALL_WRITE, NULL, fd, offset, length);
    REAL(pwrite);
    return real_pwrite(fd, buffer, length, offset);
}

ssize_t pwrite64(int fd, void const* buffer, size_t length, off64_t offset)
{
    FAIL_IF(CALL_WRITE, NULL, fd, offset, length);
    REAL(pwrite64);
    return real_pwrite64(fd, buffer, length, offset);
}

ssize_t writev(int fd, struct iovec const* pieces, int count)
{
    FAIL_IF(CALL_WRITE, NULL, fd, -1, 0);
    REAL(writev);
    return real_writev(fd, pieces, count);
}

int fsync(int fd)
{
    FAIL_IF(CALL_FSYNC, NULL, fd, -1, 0);
    REAL(fsync);
    return real_fsync(fd);
}

int fdatasync(int fd)
{
    FAIL_IF(CALL_FSYNC, NULL, fd, -1, 0);
    REAL(fdatasync);
    return real_fdatasync(fd);
}

int rename(char const* from, char const* to)
{
    FAIL_IF(CALL_RENAME, from, -1, -1, 0);
    REAL(rename);
    return real_rename(from, to);
}

int renameat(int from_directory, char const* from, int to_directory, char const* to)
{
    FAIL_IF(CALL_RENAME, from, -1, -1, 0);
    REAL(renameat);
    return real_renameat(from_directory, from, to_directory, to);
}

int renameat2(int from_directory, char const* from, int to_directory, char const* to, unsigned flags)
{
    FAIL_IF(CALL_RENAME, from, -1, -1, 0);
    REAL(renameat2);
    return real_renameat2(from_directory, from, to_directory, to, flags);
}

int unlink(char const* path)
{
    FAIL_IF(CALL_UNLINK, path, -1, -1, 0);
    REAL(unlink);
    return real_unlink(path);
}

int unlinkat(int directory, char const* path, int flags)
{
    FAIL_IF(CALL_UNLINK, path, -1, -1, 0);
    REAL(unlinkat);
    return real_unlinkat(directory, path, flags);
}
