/*
 * outfile: output files written aside and committed whole (see outfile.h).
 *
 * An unnamed file (O_TMPFILE) is the default way aside: it exists only
 * through its descriptor, so no stop of the process can leave it behind.
 * It gets a name at the commit by a link through /proc/self/fd; a link
 * cannot replace a name, so it is linked to a fresh hidden name first and
 * that is renamed onto the target, the caught signals held from the link to
 * the rename.  Whether a folder takes unnamed files is found out by the
 * first output made there and remembered; one that does not (or a system
 * without /proc/self/fd) gets hidden temporaries made with mkostemp.
 *
 * The hidden temporaries are listed for the signal handler in a list that
 * it walks without taking memory or locks: each output owns its entry (the
 * temporary's path), and the list only links them.  An entry is made, with
 * its path, before it is linked in, and the list is changed only with the
 * caught signals blocked, so the handler never meets it half changed.
 * Outputs are made, committed and given up on the program's thread, and
 * that is where the signals are held: the library's other threads block
 * every signal from their start (threads.h), so the handler runs on the
 * program's thread or not at all.  Creating a temporary and renaming it onto its name happen with
 * the signals blocked too, so the list never misses a temporary that
 * exists nor lists one that has become the output.  So the number of
 * outputs open at once has no bound of its own.  The hidden names of
 * unnamed files need no entry: they exist only while the signals are held.
 *
 * Whether a file or folder may be written is asked of the system
 * (access(2)) and of its permission bits: the system lets the superuser
 * write anything, but a file that no one may write is one the user meant to
 * keep.
 *
 * An output knows where it is in its life (open, closed and waiting,
 * committed, given up), so that a commit of one with nothing open fails and
 * says why instead of passing for done.
 */
#include "outfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

// A live hidden temporary, for the signal handler: an entry of a list of
// them, doubly linked so that any entry can leave it.
struct HiddenTemporary {
    std::string path;
    HiddenTemporary *previous = nullptr, *next = nullptr;
};

namespace {

// Signals after which the temporaries are removed.
const int CAUGHT[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The first of the live hidden temporaries; changed only with the caught
// signals held.
HiddenTemporary *temporaries = nullptr;

// Longest stretch of the output's name kept in its temporary's name, so
// that ".NAME.XXXXXX" stays within the 255 bytes a file name may have.
constexpr size_t LEAF_KEPT = 200;

// Links followed from an output name before giving up (as the kernel does).
constexpr int LINKS_MAX = 40;

// Hidden names tried for an unnamed file's link before giving up.
constexpr int NAME_TRIES = 1000;

extern "C" void RemoveTemporaries(int sig)
{
    for (const HiddenTemporary *t = temporaries; t != nullptr; t = t->next)
        (void)unlink(t->path.c_str()); // nothing more can be done in a handler
    // SA_RESETHAND has restored the default action and SA_NODEFER leaves
    // the signal unblocked, so this ends the process as the signal would.
    (void)raise(sig);
}

// Blocks the caught signals while it lives.
struct SignalsHeld {
    sigset_t old;
    SignalsHeld()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : CAUGHT)
            sigaddset(&set, sig);
        (void)pthread_sigmask(SIG_BLOCK, &set, &old); // cannot fail with a valid set
    }
    ~SignalsHeld() { (void)pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;
};

// A descriptor (a folder opened to be locked, closing it lets the lock
// go; a replaced file held open), closed when it goes away on a path that
// has failed already, and by Close, checked, on one that goes on.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f = -1) : fd(f) {}
    Descriptor(Descriptor &&o) noexcept : fd(o.fd) { o.fd = -1; }
    Descriptor &operator=(Descriptor &&) = delete;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            (void)close(fd); // given up: nothing to check
    }
    // Closes it; 0, or the system's error number.
    int Close()
    {
        const int f = fd;
        fd = -1;
        return f < 0 || close(f) == 0 ? 0 : errno;
    }
};

// The permission bits fopen gives a new file: 0666 less the umask.
mode_t NewFileMode()
{
    static const mode_t mode = [] {
        const mode_t mask = umask(0);
        (void)umask(mask); // only read, back at once; only the program's thread makes files
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

std::string Folder(const std::string &path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string Leaf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Fail(std::string *why, int err)
{
    *why = std::strerror(err);
    return false;
}

// The end of the chain of symbolic links that starts at path (path itself
// when it is no link); what it names need not exist.
bool FollowLinks(std::string path, std::string *end, std::string *why)
{
    for (int hops = 0; hops <= LINKS_MAX; hops++) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *end = path;
            return true;
        }
        char target[PATH_MAX];
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n < 0)
            return Fail(why, errno);
        target[n] = '\0';
        path = target[0] == '/' ? std::string(target) : Folder(path) + "/" + target;
    }
    return Fail(why, ELOOP);
}

// Adds a temporary to the list the handler walks; call with the signals held.
void List(HiddenTemporary *t)
{
    t->previous = nullptr;
    t->next = temporaries;
    if (temporaries != nullptr)
        temporaries->previous = t;
    temporaries = t;
}

// Takes a temporary off the list and lets its entry go; call with the
// signals held.  Nothing to do for none.
void Unlist(std::unique_ptr<HiddenTemporary> *entry)
{
    HiddenTemporary *t = entry->get();
    if (t == nullptr)
        return;
    if (t->previous != nullptr)
        t->previous->next = t->next;
    else
        temporaries = t->next;
    if (t->next != nullptr)
        t->next->previous = t->previous;
    entry->reset();
}

/* Whether the caller may write into what st describes: the system's answer
 * for path, and for the superuser, to whom it always says yes, the
 * permission bits: one that no one may write is refused.  The reason in
 * *err (an errno). */
bool Writable(const char *path, const struct stat &st, int mode, int *err)
{
    if (access(path, mode) != 0) {
        *err = errno;
        return false;
    }
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        *err = EACCES;
        return false;
    }
    return true;
}

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Folders found not to take unnamed files; -1/0/1: whether /proc/self/fd
// reopens a descriptor's file is not yet known / no / yes.
std::vector<std::string> no_unnamed;
int proc_links = -1;

/* An unnamed file in folder, open for reading and writing: its descriptor,
 * or -1 when the folder cannot have one (the file system does not support
 * them, or there is no /proc/self/fd to name them through) and a hidden
 * temporary is to be made instead.  -1 with *err set is a failure that a
 * temporary would meet too (no space, no descriptors left). */
int OpenUnnamed(const std::string &folder, int *err)
{
    *err = 0;
    if (proc_links == 0 || std::find(no_unnamed.begin(), no_unnamed.end(), folder) != no_unnamed.end())
        return -1;
    const int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // What a kernel or file system without unnamed files answers.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT) {
            no_unnamed.push_back(folder);
            return -1;
        }
        *err = errno;
        return -1;
    }
    if (proc_links < 0) {
        struct stat by_fd, by_path;
        proc_links = fstat(fd, &by_fd) == 0 && stat(ProcPath(fd).c_str(), &by_path) == 0 &&
                     by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
        if (!proc_links) {
            (void)close(fd); // unnamed and empty: nothing to lose
            return -1;
        }
    }
    return fd;
}

// Six characters for a hidden name; a clash is tried again by the caller.
std::string NameSuffix()
{
    static uint64_t state = [] {
        struct timespec now {};
        (void)clock_gettime(CLOCK_REALTIME, &now); // a seed only
        return static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
               (static_cast<uint64_t>(getpid()) << 40);
    }();
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    state += 0x9e3779b97f4a7c15ULL; // splitmix64
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::string s(6, 'X');
    for (char &c : s) {
        c = letters[z % (sizeof letters - 1)];
        z /= sizeof letters - 1;
    }
    return s;
}

// Whether a failed exchange of two names says only that it cannot be done
// there (the file system, or the old file gone), so a rename is to be tried.
bool Unexchangeable(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOENT; }

/* Links the unnamed file open as fd to a fresh hidden name for leaf in the
 * folder open as dir.  What was linked in *hidden, or the reason (an
 * errno). */
int LinkHidden(int dir, int fd, const std::string &leaf, std::string *hidden)
{
    const std::string from = ProcPath(fd);
    const std::string start = "." + leaf.substr(0, LEAF_KEPT) + ".";
    for (int tries = 0; tries < NAME_TRIES; tries++) {
        const std::string name = start + NameSuffix();
        if (linkat(AT_FDCWD, from.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            *hidden = name;
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

} // namespace

bool ResolveOutput(const std::string &name, OutputTarget *target, std::string *why)
{
    OutputTarget t;
    t.name = name;
    if (name.empty())
        return Fail(why, ENOENT);
    struct stat st;
    if (stat(name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return Fail(why, EISDIR);
        // A file that may not be written is not replaced either; what is
        // not a regular file is written as the system allows.
        int err = 0;
        if (S_ISREG(st.st_mode) ? !Writable(name.c_str(), st, W_OK, &err) : access(name.c_str(), W_OK) != 0)
            return Fail(why, err != 0 ? err : errno);
        t.dev = st.st_dev;
        t.ino = st.st_ino;
        if (!S_ISREG(st.st_mode)) {
            // A device or a pipe takes the bytes as they come.
            t.direct = true;
            t.path = name;
            *target = t;
            return true;
        }
        t.exists = true;
        t.mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return Fail(why, errno);
    } else {
        t.mode = NewFileMode();
    }
    if (!FollowLinks(name, &t.path, why))
        return false;
    t.leaf = Leaf(t.path);
    if (t.leaf.empty() || t.leaf == "." || t.leaf == "..")
        return Fail(why, EISDIR);
    // The file aside is made in the target's folder, so it must take new files.
    const std::string folder = Folder(t.path);
    struct stat dir;
    if (stat(folder.c_str(), &dir) != 0)
        return Fail(why, errno);
    if (!S_ISDIR(dir.st_mode))
        return Fail(why, ENOTDIR);
    int err = 0;
    if (!Writable(folder.c_str(), dir, W_OK | X_OK, &err))
        return Fail(why, err);
    if (!t.exists) {
        t.dev = dir.st_dev;
        t.ino = dir.st_ino;
    }
    *target = t;
    return true;
}

bool SameTarget(const OutputTarget &a, const OutputTarget &b)
{
    if (a.direct || b.direct || a.exists != b.exists)
        return false;
    return a.dev == b.dev && a.ino == b.ino && (a.exists || a.leaf == b.leaf);
}

bool TargetIsFile(const OutputTarget &target, const struct stat &st)
{
    return (target.exists || target.direct) && target.dev == st.st_dev && target.ino == st.st_ino;
}

// Out of line, where the entry of a hidden temporary is a complete type.
OutputFile::OutputFile() = default;

OutputFile::~OutputFile() { Abort(); }

bool OutputFile::Open(const OutputTarget &target, std::string *why, Aside aside)
{
    Abort();
    stage_ = Stage::unopened;
    target_ = target;
    if (target.direct) {
        fp_ = std::fopen(target.path.c_str(), "w");
        if (fp_ == nullptr)
            return Fail(why, errno);
        stage_ = Stage::open;
        return true;
    }
    if (target.exists) {
        // The file being replaced keeps its pages in memory until the
        // rename; its clean ones are let go now, for the new file to use.
        // A hint only: the file's content does not change.
        const int old = open(target.path.c_str(), O_RDONLY | O_NOFOLLOW);
        if (old >= 0) {
            (void)posix_fadvise(old, 0, 0, POSIX_FADV_DONTNEED);
            (void)close(old); // only read from
        }
    }
    const std::string folder = Folder(target.path);
    int err = 0;
    int fd = aside == Aside::unnamed ? OpenUnnamed(folder, &err) : -1;
    if (err != 0)
        return Fail(why, err);
    if (fd >= 0) {
        unnamed_ = true;
        temp_ = ProcPath(fd);
    } else {
        // The entry and both copies of the path are made before the file,
        // so that nothing between its making and its listing can fail.
        std::unique_ptr<HiddenTemporary> entry;
        try {
            entry = std::make_unique<HiddenTemporary>();
            entry->path = folder + "/." + target.leaf.substr(0, LEAF_KEPT) + ".XXXXXX";
            temp_.reserve(entry->path.size());
        } catch (const std::bad_alloc &) {
            return Fail(why, ENOMEM);
        }
        SignalsHeld held;
        fd = mkostemp(entry->path.data(), O_CLOEXEC);
        if (fd < 0)
            return Fail(why, errno);
        temp_.assign(entry->path); // fits the room reserved
        List(entry.get());
        listed_ = std::move(entry);
    }
    fp_ = fdopen(fd, "w");
    if (fp_ == nullptr) {
        err = errno;
        (void)close(fd);
        Abort();
        return Fail(why, err);
    }
    stage_ = Stage::open;
    return true;
}

bool OutputFile::Close(std::string *why)
{
    if (fp_ == nullptr)
        return true;
    FILE *fp = fp_;
    fp_ = nullptr;
    int err = 0;
    errno = 0;
    if (std::fflush(fp) != 0 || std::ferror(fp))
        err = errno != 0 ? errno : EIO;
    if (err == 0 && !target_.direct && fchmod(fileno(fp), target_.mode) != 0)
        err = errno;
    if (err == 0 && unnamed_) {
        // Its descriptor is all that keeps it until the commit links it.
        kept_ = fp;
        stage_ = Stage::closed;
        return true;
    }
    if (std::fclose(fp) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        Abort();
        return Fail(why, err);
    }
    stage_ = Stage::closed;
    return true;
}

bool OutputFile::Commit(std::string *why, bool *committed)
{
    OutputFile *const self = this;
    size_t failed = 0;
    return CommitOutputs(std::span<OutputFile *const>(&self, 1), why, &failed, committed);
}

void OutputFile::Abort()
{
    if (fp_ != nullptr) {
        (void)std::fclose(fp_); // the content is being given up
        fp_ = nullptr;
    }
    if (kept_ != nullptr) {
        (void)std::fclose(kept_); // an unnamed file goes with its descriptor
        kept_ = nullptr;
    }
    if (!temp_.empty() && !unnamed_) {
        SignalsHeld held;
        (void)unlink(temp_.c_str()); // ours alone; gone already is fine too
        Unlist(&listed_);
    }
    temp_.clear();
    unnamed_ = false;
    if (stage_ == Stage::open || stage_ == Stage::closed)
        stage_ = Stage::given_up;
}

bool CommitOutputs(std::span<OutputFile *const> files, std::string *why, size_t *failed, bool *committed)
{
    const size_t n = files.size();
    if (committed != nullptr)
        *committed = false;
    // Every output is given up after a failure of the one at index i.
    auto abort_all = [&](size_t i) {
        for (OutputFile *f : files)
            f->Abort();
        *failed = i;
        return false;
    };
    auto give_up = [&](size_t i, int err) {
        abort_all(i);
        return Fail(why, err);
    };
    // An output with nothing open would pass for committed: it fails all.
    for (size_t i = 0; i < n; i++) {
        const OutputFile::Stage stage = files[i]->stage_;
        if (stage == OutputFile::Stage::open || stage == OutputFile::Stage::closed)
            continue;
        *why = stage == OutputFile::Stage::unopened    ? "it was never opened"
               : stage == OutputFile::Stage::committed ? "it was committed already"
                                                       : "it was given up";
        return abort_all(i);
    }
    for (size_t i = 0; i < n; i++)
        if (!files[i]->Close(why))
            return abort_all(i);

    // The folders the outputs aside go to, each open once (the same folder
    // under two spellings is one).
    struct Place {
        dev_t dev;
        ino_t ino;
        Descriptor dir;
    };
    std::vector<Place> places;
    std::vector<size_t> place_of(n, SIZE_MAX); // SIZE_MAX: nothing to rename
    for (size_t i = 0; i < n; i++) {
        if (files[i]->temp_.empty())
            continue;
        Descriptor dir(open(Folder(files[i]->target_.path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st;
        if (dir.fd < 0 || fstat(dir.fd, &st) != 0)
            return give_up(i, errno);
        size_t p = 0;
        while (p < places.size() && (places[p].dev != st.st_dev || places[p].ino != st.st_ino))
            p++;
        if (p == places.size())
            places.push_back({st.st_dev, st.st_ino, std::move(dir)});
        place_of[i] = p;
    }
    if (places.empty()) {
        for (OutputFile *f : files)
            f->stage_ = OutputFile::Stage::committed;
        return true;
    }
    /* The locks are taken in the order of the folders' identities, which
     * every run agrees on, so two runs never each hold a folder the other
     * waits for.  They are taken before the signals are held: a run that
     * waits for another can still be interrupted.  A file system without
     * locks (some network ones) is committed into unlocked. */
    std::vector<size_t> order(places.size());
    for (size_t p = 0; p < order.size(); p++)
        order[p] = p;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return places[a].dev != places[b].dev ? places[a].dev < places[b].dev : places[a].ino < places[b].ino;
    });
    for (size_t p : order)
        while (flock(places[p].dir.fd, LOCK_EX) != 0 && errno == EINTR) {
        }

    /* A file that replaces another has its data sent to the disk now, as
     * ext4 would at a rename over an existing file (and as the exchange
     * below does not): a crash soon after the commit finds the new bytes,
     * and that work is not done in the middle of the commit.  The old file
     * is held open (as a path: it need not be readable), so that taking its
     * name away below does not free its blocks there either: only cheap
     * steps stand between the first link and the last rename.  Both are
     * for speed and safety only; nothing depends on them succeeding. */
    std::vector<Descriptor> old(n); // by output
    for (size_t i = 0; i < n; i++) {
        OutputFile &f = *files[i];
        if (place_of[i] == SIZE_MAX || !f.target_.exists)
            continue;
        if (f.unnamed_)
            (void)sync_file_range(fileno(f.kept_), 0, 0, SYNC_FILE_RANGE_WRITE);
        old[i].fd = openat(places[place_of[i]].dir.fd, f.target_.leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }

    SignalsHeld held;
    // Where each output is until its rename: a hidden name in its folder;
    // after an exchange, where the file it replaced is until its removal.
    std::vector<std::string> aside(n);
    std::vector<bool> replaced(n, false);
    // After a failure: the links made here, and the files replaced so far.
    auto unlink_hidden = [&] {
        for (size_t i = 0; i < n; i++)
            if ((files[i]->unnamed_ || replaced[i]) && !aside[i].empty())
                (void)unlinkat(places[place_of[i]].dir.fd, aside[i].c_str(), 0); // made here, ours alone
    };
    // Every step that can fail, for every output, before the first rename.
    for (size_t i = 0; i < n; i++) {
        OutputFile &f = *files[i];
        if (place_of[i] == SIZE_MAX)
            continue;
        const int dir = places[place_of[i]].dir.fd;
        if (!f.unnamed_) {
            // The temporary must still be in the folder that was locked.
            aside[i] = Leaf(f.temp_);
            struct stat st;
            if (fstatat(dir, aside[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                const int err = errno;
                unlink_hidden();
                return give_up(i, err);
            }
            continue;
        }
        int err = LinkHidden(dir, fileno(f.kept_), f.target_.leaf, &aside[i]);
        // Its last close, checked while the target still holds its old bytes.
        FILE *kept = f.kept_;
        f.kept_ = nullptr;
        if (std::fclose(kept) != 0 && err == 0)
            err = errno;
        if (err != 0) {
            unlink_hidden();
            return give_up(i, err);
        }
    }
    for (size_t i = 0; i < n; i++) {
        OutputFile &f = *files[i];
        if (place_of[i] == SIZE_MAX)
            continue;
        const int dir = places[place_of[i]].dir.fd;
        /* A file there is exchanged with the new one, then its name
         * (hidden now) is taken away: the name goes from the old bytes to
         * the new at once, as with a rename, without the work ext4 does at
         * a rename over a file (done above).  Where exchanging is not
         * supported, or nothing is there, the new file is renamed. */
        int err = 0;
        if (f.target_.exists && renameat2(dir, aside[i].c_str(), dir, f.target_.leaf.c_str(), RENAME_EXCHANGE) == 0)
            replaced[i] = true; // the old file, now under the hidden name, is removed once all have names
        else if (f.target_.exists && !Unexchangeable(errno))
            err = errno;
        else if (renameat(dir, aside[i].c_str(), dir, f.target_.leaf.c_str()) != 0)
            err = errno;
        if (err != 0) {
            unlink_hidden();
            return give_up(i, err);
        }
        if (!replaced[i])
            aside[i].clear();
        Unlist(&f.listed_);
        f.temp_.clear();
        f.unnamed_ = false;
        f.stage_ = OutputFile::Stage::committed; // whatever befalls the rest
    }
    for (OutputFile *f : files)
        f->stage_ = OutputFile::Stage::committed; // those written directly too
    if (committed != nullptr)
        *committed = true;
    /* The outputs have their names: what is left, removing the files
     * replaced, closing those held open and the folders, cannot take them
     * back, but a failure there is still said.  A replaced file that could
     * not be removed keeps its bytes under its hidden name, which is said
     * too. */
    int err = 0;
    std::string what;
    for (size_t i = 0; i < n; i++) {
        if (!replaced[i] || unlinkat(places[place_of[i]].dir.fd, aside[i].c_str(), 0) == 0 || errno == ENOENT)
            continue;
        if (err == 0) {
            err = errno;
            what = "the file it replaced could not be removed: its bytes are in " +
                   Folder(files[i]->target_.path) + "/" + aside[i] + ": ";
            *failed = i;
        }
    }
    for (size_t i = 0; i < n; i++) {
        const int e = old[i].Close();
        if (e != 0 && err == 0) {
            err = e;
            what = "closing the file it replaced failed: ";
            *failed = i;
        }
    }
    for (size_t p = 0; p < places.size(); p++) {
        const int e = places[p].dir.Close();
        if (e != 0 && err == 0) {
            err = e;
            what = "closing its folder failed: ";
            *failed = static_cast<size_t>(std::find(place_of.begin(), place_of.end(), p) - place_of.begin());
        }
    }
    if (err != 0) {
        *why = what + std::string(std::strerror(err));
        return false;
    }
    return true;
}

void CatchSignalsForOutputs()
{
    struct sigaction sa {};
    sa.sa_handler = RemoveTemporaries;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int sig : CAUGHT) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            (void)sigaction(sig, &sa, nullptr);
    }
    // Past a file-size limit a write then fails with EFBIG, which is reported.
    (void)std::signal(SIGXFSZ, SIG_IGN);
}
