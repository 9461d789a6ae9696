/*
 * descriptor: the descriptor file driver (see descriptor.h).
 *
 * HDF5 keeps a driver's files as pointers to its own part of them (H5FD_t);
 * a file here is that part followed by the driver's state, so the pointer
 * HDF5 holds is the file's.  The descriptor to duplicate travels as the
 * driver's information on the property list, which HDF5 copies byte for
 * byte with the list.  Each open makes a duplicate of its own: HDF5 opens a
 * file it creates twice, once to look for it among the files it already
 * has open (by device and inode, the comparison below) and again for real,
 * and each open is closed on its own.
 *
 * Gathering: the bytes of small writes that follow one another in the file
 * wait in the file's buffer, and go out with one pwrite once a write does
 * not carry on from them, would overflow the buffer or is large, and
 * before a read of any of them, a flush, a truncate or the close.  The end
 * of the file counts them from the moment they are written.  Gathered
 * bytes are let go when their pwrite fails: that failure fails the call
 * that sent them out, and the file is given up.
 *
 * The table is written with designated initializers, in the order of its
 * declaration; what is not named (the superblock's driver information,
 * allocation, per-transfer properties, the file's handle, locking) is left
 * empty, and HDF5 then does without.  The driver is registered once and
 * never unregistered: files may be open until the process ends.
 */
#include "sinks/hdf5/descriptor.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace {

// Most bytes asked of one pwrite.
constexpr size_t MOST_WRITE = size_t{1} << 30;

} // namespace

bool WriteAllAt(int fd, const unsigned char *at, size_t size, off_t where)
{
    while (size > 0) {
        const ssize_t put = pwrite(fd, at, std::min(size, MOST_WRITE), where);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return false;
        if (put == 0) {
            errno = EIO; // no progress and no reason: not written
            return false;
        }
        at += put;
        where += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

#if H5_VERS_MAJOR == 1 && (H5_VERS_MINOR == 10 || H5_VERS_MINOR == 12)

#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>

namespace {

// Bytes of small writes gathered into one pwrite, at most.
constexpr size_t GATHERED = size_t{1} << 20;

/* The largest write gathered.  A chunk written alone ends part-way into a
 * page that the kernel must then clear; gathered, the chunks of a batch of
 * frames go out in a few large writes, for a third less system time. */
constexpr size_t SMALL = size_t{64} << 10;

// Most bytes asked of one pread (as of one pwrite, above).
constexpr size_t MOST_IO = size_t{1} << 30;

// The largest address: the largest file offset.
constexpr haddr_t MAXADDR = (haddr_t{1} << (8 * sizeof(off_t) - 1)) - 1;

// HDF5's default driver's optimisations (see the top of descriptor.h), and the
// statement that a file is one plain HDF5 file; not a POSIX handle.
constexpr unsigned long FEATURES = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA |
                                   H5FD_FEAT_DATA_SIEVE | H5FD_FEAT_AGGREGATE_SMALLDATA |
                                   H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;

// The driver's information on a property list: the descriptor to duplicate.
struct Config {
    int fd;
};

// One open file: HDF5's part first, then the driver's.
struct DescriptorFile {
    H5FD_t pub{};
    int fd = -1;      // the duplicate, this file's own
    haddr_t eoa = 0;  // end of the space HDF5 has allocated
    haddr_t eof = 0;  // end of the file, gathered bytes included
    dev_t dev = 0;    // identity, for the comparison
    ino_t ino = 0;
    haddr_t from = 0; // address of the first gathered byte
    size_t held = 0;  // bytes gathered
    unsigned char gathered[GATHERED];
};

DescriptorFile *Of(H5FD_t *f) { return reinterpret_cast<DescriptorFile *>(f); }
const DescriptorFile *Of(const H5FD_t *f) { return reinterpret_cast<const DescriptorFile *>(f); }

// Whether addr .. addr + size lies within what a file offset can hold;
// EFBIG when not.
bool Addressable(haddr_t addr, size_t size)
{
    if (addr <= MAXADDR && size <= MAXADDR - addr)
        return true;
    errno = EFBIG;
    return false;
}

// Puts the gathered bytes in the file; they are let go either way.
bool Send(DescriptorFile &file)
{
    const size_t held = file.held;
    file.held = 0;
    return held == 0 || WriteAllAt(file.fd, file.gathered, held, static_cast<off_t>(file.from));
}

// Sets the size of a file, again after a signal.
int Resize(int fd, haddr_t size)
{
    int r;
    do
        r = ftruncate(fd, static_cast<off_t>(size));
    while (r != 0 && errno == EINTR);
    return r;
}

H5FD_t *Open(const char *name, unsigned flags, hid_t fapl, haddr_t maxaddr)
{
    (void)name; // the descriptor is the file
    const auto *config = static_cast<const Config *>(H5Pget_driver_info(fapl));
    if (config == nullptr || maxaddr == 0 || maxaddr > MAXADDR) {
        errno = EINVAL;
        return nullptr;
    }
    DescriptorFile *file = new (std::nothrow) DescriptorFile;
    if (file == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    /* A file to be created empty is emptied only when it is not already:
     * cutting a file down to nothing, even one that holds nothing, makes
     * ext4 write all its data out at the last close of the file, which for
     * an output comes in the middle of its commit. */
    file->fd = fcntl(config->fd, F_DUPFD_CLOEXEC, 0);
    struct stat st {};
    if (file->fd < 0 || fstat(file->fd, &st) != 0 ||
        ((flags & H5F_ACC_TRUNC) != 0 && st.st_size != 0 && Resize(file->fd, 0) != 0)) {
        const int err = errno;
        if (file->fd >= 0)
            (void)close(file->fd); // nothing was written through it; the reason kept is the first
        delete file;
        errno = err;
        return nullptr;
    }
    file->eof = (flags & H5F_ACC_TRUNC) != 0 ? 0 : static_cast<haddr_t>(st.st_size);
    file->dev = st.st_dev;
    file->ino = st.st_ino;
    return &file->pub;
}

// Sends the gathered bytes and closes the duplicate; the first failure is
// the one returned.
herr_t Close(H5FD_t *f)
{
    DescriptorFile *file = Of(f);
    const bool sent = Send(*file);
    const int err = errno;
    const int fd = file->fd;
    delete file;
    const bool closed = close(fd) == 0;
    if (!sent)
        errno = err;
    return sent && closed ? 0 : -1;
}

int Compare(const H5FD_t *a, const H5FD_t *b)
{
    const DescriptorFile &x = *Of(a), &y = *Of(b);
    if (x.dev != y.dev)
        return x.dev < y.dev ? -1 : 1;
    if (x.ino != y.ino)
        return x.ino < y.ino ? -1 : 1;
    return 0;
}

herr_t Query(const H5FD_t *, unsigned long *flags)
{
    if (flags != nullptr)
        *flags = FEATURES;
    return 0;
}

haddr_t GetEoa(const H5FD_t *f, H5FD_mem_t) { return Of(f)->eoa; }

herr_t SetEoa(H5FD_t *f, H5FD_mem_t, haddr_t addr)
{
    if (!Addressable(addr, 0))
        return -1;
    Of(f)->eoa = addr;
    return 0;
}

haddr_t GetEof(const H5FD_t *f, H5FD_mem_t) { return Of(f)->eof; }

herr_t Read(H5FD_t *f, H5FD_mem_t, hid_t, haddr_t addr, size_t size, void *buffer)
{
    if (!Addressable(addr, size))
        return -1;
    DescriptorFile &file = *Of(f);
    if (file.held > 0 && addr < file.from + file.held && file.from < addr + size && !Send(file))
        return -1;
    auto *at = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        const ssize_t got = pread(file.fd, at, std::min(size, MOST_IO), static_cast<off_t>(addr));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0) {
            std::memset(at, 0, size); // past the end of the file
            return 0;
        }
        at += got;
        addr += static_cast<haddr_t>(got);
        size -= static_cast<size_t>(got);
    }
    return 0;
}

herr_t Write(H5FD_t *f, H5FD_mem_t, hid_t, haddr_t addr, size_t size, const void *buffer)
{
    if (!Addressable(addr, size))
        return -1;
    DescriptorFile &file = *Of(f);
    const auto *bytes = static_cast<const unsigned char *>(buffer);
    const bool small = size <= SMALL;
    if (file.held > 0 && (!small || addr != file.from + file.held || size > GATHERED - file.held) && !Send(file))
        return -1;
    if (small) {
        if (file.held == 0)
            file.from = addr;
        std::memcpy(file.gathered + file.held, bytes, size);
        file.held += size;
    } else if (!WriteAllAt(file.fd, bytes, size, static_cast<off_t>(addr))) {
        return -1;
    }
    file.eof = std::max(file.eof, addr + size);
    return 0;
}

herr_t Flush(H5FD_t *f, hid_t, hbool_t) { return Send(*Of(f)) ? 0 : -1; }

// The file's size made the end of the allocated space.
herr_t Truncate(H5FD_t *f, hid_t, hbool_t)
{
    DescriptorFile &file = *Of(f);
    if (!Send(file))
        return -1;
    if (file.eoa == file.eof)
        return 0;
    if (Resize(file.fd, file.eoa) != 0)
        return -1;
    file.eof = file.eoa;
    return 0;
}

// The members not named are empty on purpose (see the top).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const H5FD_class_t DRIVER = {
    .name = "descriptor",
    .maxaddr = MAXADDR,
    .fc_degree = H5F_CLOSE_WEAK,
    .fapl_size = sizeof(Config),
    .open = Open,
    .close = Close,
    .cmp = Compare,
    .query = Query,
    .get_eoa = GetEoa,
    .set_eoa = SetEoa,
    .get_eof = GetEof,
    .read = Read,
    .write = Write,
    .flush = Flush,
    .truncate = Truncate,
    .fl_map = H5FD_FLMAP_DICHOTOMY,
};
#pragma GCC diagnostic pop

} // namespace

bool SetDescriptorDriver(hid_t fapl, int fd)
{
    static const hid_t driver = H5FDregister(&DRIVER);
    const Config config{fd};
    return driver >= 0 && H5Pset_driver(fapl, driver, &config) >= 0;
}

#else // another HDF5 release: its stdio driver (see descriptor.h)

bool SetDescriptorDriver(hid_t fapl, int)
{
    return H5Pset_fapl_stdio(fapl) >= 0;
}

#endif
