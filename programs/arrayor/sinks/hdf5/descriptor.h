/*
 * descriptor: an HDF5 file driver that writes a file through a descriptor the
 * caller already holds.
 *
 * An output is written aside, often into a file that has no name at all
 * (outfile.h).  HDF5's own drivers open a file by its name, and its default
 * one first resolves that name to the file's real path, which an unnamed
 * file does not have.  This driver opens nothing: it is handed a descriptor
 * on the file access property list, and each file HDF5 opens through it
 * works on a duplicate of that descriptor, its own, which closing the file
 * closes.  The name given to H5Fcreate is only what HDF5 calls the file.
 *
 * Bytes go to the file and come back with pwrite and pread at the addresses
 * HDF5 gives.  A large block HDF5 hands over is written with one call, from
 * where it is; small ones that follow one another in the file (compressed
 * chunks, pieces of metadata) are gathered and written together, up to
 * 64 KiB at a time, as a system call for each would cost more than the
 * copy.  The driver keeps what HDF5 relies on as HDF5's default driver
 * keeps it: the end of the space HDF5 has allocated, which HDF5 sets; the
 * end of the file, its size when opened and moved by every write past it;
 * zeros for a read past the end of the file; and, at a truncate, the
 * file's size made the end of the allocated space.  It lets
 * HDF5 gather metadata and small raw data into large blocks and sieve raw
 * data, as the default driver does, so a file is laid out as with it.  It
 * does not say that its handle is a POSIX descriptor: that is what makes
 * HDF5 look for a real path.  Files are never locked, as each is the
 * process's own until it is committed.
 *
 * Every system call is checked.  Reads and writes go on after a short count
 * and start again after a signal; a failure comes back to HDF5 as a failed
 * call with errno as the system set it, so the caller can give that reason
 * when HDF5 reports the failure.  Gathered bytes that cannot be written fail
 * the call that sends them out: the next write that is not gathered with
 * them, a read of them, a flush, a truncate or the close.  A failure that
 * is not the system's (an address beyond what a file offset can hold)
 * leaves EFBIG.
 *
 * The driver's table is laid out as HDF5 1.10 and 1.12 lay it out.  Built
 * with any other release, the property list gets HDF5's stdio driver
 * instead, which opens the file by the name H5Fcreate is given: the
 * descriptor's /proc/self/fd path then keeps an unnamed file unnamed, and
 * its stream's small buffer splits every large block in two writes.
 */
#pragma once

#include <hdf5.h>

#include <sys/types.h>

/* Makes a file access property list write through the descriptor fd, which
 * stays the caller's and open while HDF5 has the file open.  The file is to
 * be created under a name that opens that same file (its /proc/self/fd
 * path), for the stdio driver of a build that uses it.  False when HDF5
 * refuses. */
bool SetDescriptorDriver(hid_t fapl, int fd);

/* Writes size bytes at offset `where` of fd, all of them: again after a
 * signal, on after a short count.  False with errno set (EIO for a write
 * that makes no progress and gives no reason).  The driver's writes, and
 * those a format makes beside HDF5 (a MAT-file's header), go through it. */
bool WriteAllAt(int fd, const unsigned char *at, size_t size, off_t where);
