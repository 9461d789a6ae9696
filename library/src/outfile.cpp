/*
 * outfile: output files written aside and committed whole (see outfile.h).
 *
 * The temporaries still open are listed in a small fixed table that a
 * signal handler can walk without taking memory or locks: a slot holds the
 * temporary's path and a flag.  Creating a temporary and renaming it onto
 * its name happen with the caught signals blocked, so the table never
 * misses a temporary that exists nor lists one that has become the output.
 */
#include "outfile.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Signals after which the temporaries are removed.
const int CAUGHT[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Live temporaries, for the signal handler.
constexpr int SLOTS = 16;
char slot_path[SLOTS][PATH_MAX];
volatile sig_atomic_t slot_used[SLOTS];

// Longest stretch of the output's name kept in its temporary's name, so
// that ".NAME.XXXXXX" stays within the 255 bytes a file name may have.
constexpr size_t LEAF_KEPT = 200;

// Links followed from an output name before giving up (as the kernel does).
constexpr int LINKS_MAX = 40;

extern "C" void RemoveTemporaries(int sig)
{
    for (int i = 0; i < SLOTS; i++)
        if (slot_used[i])
            (void)unlink(slot_path[i]); // nothing more can be done in a handler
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
        (void)sigprocmask(SIG_BLOCK, &set, &old); // cannot fail with a valid set
    }
    ~SignalsHeld() { (void)sigprocmask(SIG_SETMASK, &old, nullptr); }
    SignalsHeld(const SignalsHeld &) = delete;
    SignalsHeld &operator=(const SignalsHeld &) = delete;
};

// The permission bits fopen gives a new file: 0666 less the umask.
mode_t NewFileMode()
{
    static const mode_t mode = [] {
        const mode_t mask = umask(0);
        (void)umask(mask); // only read; the process is single-threaded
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

bool StartsWith(const std::string &s, const char *prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// Takes a free slot for a temporary's path; -1 when none is left.
int TakeSlot(const std::string &path)
{
    if (path.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < SLOTS; i++) {
        if (!slot_used[i]) {
            std::memcpy(slot_path[i], path.c_str(), path.size() + 1);
            slot_used[i] = 1;
            return i;
        }
    }
    return -1;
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
        // A file that may not be written is not replaced either.
        if (access(name.c_str(), W_OK) != 0)
            return Fail(why, errno);
        t.dev = st.st_dev;
        t.ino = st.st_ino;
        if (!S_ISREG(st.st_mode) || StartsWith(name, "/dev/") || StartsWith(name, "/proc/")) {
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
    // The temporary is made in the target's folder, so it must take new files.
    const std::string folder = Folder(t.path);
    struct stat dir;
    if (stat(folder.c_str(), &dir) != 0)
        return Fail(why, errno);
    if (!S_ISDIR(dir.st_mode))
        return Fail(why, ENOTDIR);
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        return Fail(why, errno);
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

bool OutputFile::Open(const OutputTarget &target, std::string *why)
{
    Abort();
    target_ = target;
    if (target.direct) {
        fp_ = std::fopen(target.path.c_str(), "w");
        return fp_ != nullptr || Fail(why, errno);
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
    std::string temp = Folder(target.path) + "/." + target.leaf.substr(0, LEAF_KEPT) + ".XXXXXX";
    int fd;
    {
        SignalsHeld held;
        fd = mkstemp(temp.data());
        if (fd < 0)
            return Fail(why, errno);
        slot_ = TakeSlot(temp);
        if (slot_ < 0) {
            (void)unlink(temp.c_str()); // empty and never handed out
            (void)close(fd);
            return Fail(why, temp.size() >= PATH_MAX ? ENAMETOOLONG : EMFILE);
        }
    }
    temp_ = temp;
    fp_ = fdopen(fd, "w");
    if (fp_ == nullptr) {
        const int err = errno;
        (void)close(fd);
        Abort();
        return Fail(why, err);
    }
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
    if (std::fclose(fp) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        Abort();
        return Fail(why, err);
    }
    return true;
}

bool OutputFile::Commit(std::string *why)
{
    if (!Close(why))
        return false;
    if (temp_.empty())
        return true; // written directly, or already committed
    int err = 0;
    {
        SignalsHeld held;
        if (std::rename(temp_.c_str(), target_.path.c_str()) == 0) {
            slot_used[slot_] = 0;
            slot_ = -1;
            temp_.clear();
        } else {
            err = errno;
        }
    }
    if (err != 0) {
        Abort();
        return Fail(why, err);
    }
    return true;
}

void OutputFile::Abort()
{
    if (fp_ != nullptr) {
        (void)std::fclose(fp_); // the content is being given up
        fp_ = nullptr;
    }
    if (!temp_.empty()) {
        SignalsHeld held;
        (void)unlink(temp_.c_str()); // ours alone; gone already is fine too
        slot_used[slot_] = 0;
        slot_ = -1;
        temp_.clear();
    }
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
