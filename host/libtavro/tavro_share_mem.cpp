#include "tavro_share_mem.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static_assert(sizeof(tavro_share_mem_t) == TAVRO_SHARE_MEM_SIZE, "record size");
static_assert(offsetof(tavro_share_mem_t, type) == 0, "type offset");
static_assert(offsetof(tavro_share_mem_t, reserved) == 1, "reserved offset");
static_assert(offsetof(tavro_share_mem_t, pid) == 4, "pid offset");
static_assert(offsetof(tavro_share_mem_t, pipe_address) == 8, "pipe_address offset");

namespace {

// Owner writes, everybody reads: readers of other users may use a record
// that root published, but nobody else may rewrite it.
constexpr mode_t k_object_mode = 0644;

// The socket path must fit a Unix socket address with its NUL.
bool address_fits(const char* address)
{
    return strnlen(address, sizeof(sockaddr_un::sun_path)) < sizeof(sockaddr_un::sun_path);
}

void print_errno(const char* what)
{
    int err = errno;
    printf("%s error,%d:%s\n", what, err, strerror(err));
}

} // namespace

int is_process_running(int pid)
{
    // kill() takes 0 and negative values for process groups, which would
    // always pass for a running writer.
    if (pid <= 0) {
        return 0;
    }
    if (kill(pid, 0) == 0) {
        return 1;
    }
    if (errno == ESRCH) {
        return 0;
    }
    perror("kill");
    return -1;
}

int tavro_share_mem_get(tavro_share_mem_t* out)
{
    if (out == nullptr) {
        return -1;
    }
    int fd = shm_open(TAVRO_SHARE_MEM_NAME, O_RDONLY, 0);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    // Mapping past the end of a shorter object faults on the first read.
    if (st.st_size < (off_t)TAVRO_SHARE_MEM_SIZE) {
        printf("share memory size [%lld] too small\n", (long long)st.st_size);
        close(fd);
        return -1;
    }
    // The name is machine-wide: a record that another user could have
    // written would let them point this process at a socket of their own.
    if ((st.st_uid != geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        printf("share memory owner [%u] mode [%o] refused\n", (unsigned)st.st_uid,
               (unsigned)(st.st_mode & 07777));
        close(fd);
        return -1;
    }
    void* map = mmap(nullptr, TAVRO_SHARE_MEM_SIZE, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        return -1;
    }
    memcpy(out, map, TAVRO_SHARE_MEM_SIZE);
    munmap(map, TAVRO_SHARE_MEM_SIZE);
    close(fd);

    out->pipe_address[sizeof(out->pipe_address) - 1] = '\0';
    if (!address_fits(out->pipe_address)) {
        printf("pipe_address too long\n");
        return -1;
    }
    return 0;
}

int tavro_share_mem_create(const tavro_share_mem_t* rec, tavro_share_mem_handle_t** out)
{
    if (rec == nullptr || out == nullptr) {
        printf("package [%p] or ctx  [%p] is null\n", (const void*)rec, (void*)out);
        return -1;
    }
    if (!address_fits(rec->pipe_address)) {
        printf("pipe_address too long\n");
        return -1;
    }
    auto* h = static_cast<tavro_share_mem_handle_t*>(calloc(1, sizeof(tavro_share_mem_handle_t)));
    if (h == nullptr) {
        printf("malloc error,size-->%zd\n", (ssize_t)sizeof(tavro_share_mem_handle_t));
        return -1;
    }
    h->fd = -1;

    int fd = shm_open(TAVRO_SHARE_MEM_NAME, O_RDWR | O_CREAT | O_EXCL, k_object_mode);
    if (fd < 0 && errno == EEXIST) {
        int exists_errno = errno;
        tavro_share_mem_t old;
        memset(&old, 0, sizeof(old));
        if (tavro_share_mem_get(&old) != 0 || is_process_running(old.pid) != 0) {
            printf("shm_open error,%d:%s\n", exists_errno, strerror(exists_errno));
            free(h);
            return -1;
        }
        printf("pid [%d] is not run\n", old.pid);
        fd = shm_open(TAVRO_SHARE_MEM_NAME, O_RDWR | O_CREAT, k_object_mode);
    }
    if (fd < 0) {
        print_errno("shm_open");
        free(h);
        return -1;
    }
    // The creation mode is cut by the umask; readers of other users need
    // the read bits.
    fchmod(fd, k_object_mode);

    if (ftruncate(fd, TAVRO_SHARE_MEM_SIZE) != 0) {
        print_errno("ftruncate");
        close(fd);
        shm_unlink(TAVRO_SHARE_MEM_NAME);
        free(h);
        return -1;
    }
    void* map = mmap(nullptr, TAVRO_SHARE_MEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        print_errno("mmap");
        close(fd);
        shm_unlink(TAVRO_SHARE_MEM_NAME);
        free(h);
        return -1;
    }
    memcpy(map, rec, TAVRO_SHARE_MEM_SIZE);
    h->fd = fd;
    h->map = map;
    *out = h;
    return 0;
}

int tavro_share_mem_destroy(tavro_share_mem_handle_t** h)
{
    if (h == nullptr || *h == nullptr) {
        return -1;
    }
    if ((*h)->map != nullptr) {
        munmap((*h)->map, TAVRO_SHARE_MEM_SIZE);
    }
    if ((*h)->fd >= 0) {
        close((*h)->fd);
    }
    shm_unlink(TAVRO_SHARE_MEM_NAME);
    free(*h);
    *h = nullptr;
    return 0;
}
