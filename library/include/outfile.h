/*
 * outfile: output files that are written aside and committed whole.
 *
 * A program first works out every output's target with ResolveOutput, before
 * it creates anything: where the bytes will go (the end of a chain of
 * symbolic links, so a link keeps pointing at the new file), whether its
 * folder exists and can take a new file, whether a file already there may be
 * replaced, and an identity that tells two spellings of one file apart from
 * two files.  Mistakes are found there, while no file has been touched.
 *
 * What a target is decides how it is written, never how it is spelled.  A
 * regular file, wherever it lives, is written aside and given the name only
 * when complete; a target that is not a regular file (a pipe, a terminal, a
 * character device such as /dev/null) cannot be replaced and takes the bytes
 * directly.
 *
 * Written aside means, where the file system allows it and the writer does
 * not need a real name to open (Aside::named), into an unnamed file
 * in the target's folder (O_TMPFILE), linked to a name only at the commit: a
 * conversion that stops at any moment, even by SIGKILL, leaves nothing
 * behind (only a SIGKILL in the instant between that link and the rename
 * that follows it could).  Where unnamed files cannot be made (the file
 * system, or no /proc/self/fd to link them through), the output is a hidden temporary
 * ".NAME.XXXXXX" in the folder, which a kill by SIGKILL can leave.  Either
 * way the name keeps whatever it held until the commit: after a failure, an
 * Abort or a kill it holds either its old bytes or the complete new file.  A
 * replaced file's permission bits carry over; a new file gets those fopen
 * would give it.
 *
 * CommitOutputs gives several outputs their names as one step: every step
 * that can fail is done for all of them before the first rename, the renames
 * happen under an advisory lock on each folder, and no caught signal can
 * come between them.  Two runs that write the same names at once leave the
 * whole set of one of them.
 *
 * CatchSignalsForOutputs makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove
 * the hidden temporaries still open before the process ends by the same
 * signal (unnamed files vanish by themselves), and turns a file-size limit
 * (SIGXFSZ) into a write error.  Any number of outputs may be open at once;
 * only the process's limit on descriptors bounds them.
 *
 * Failures are returned, never reported here: a function that fails returns
 * false and leaves the reason in *why: the system's words, as strerror
 * gives them, or, for an output asked to commit with nothing open, what
 * became of it ("it was never opened").
 */
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// Where one output goes, worked out before anything is created.
struct OutputTarget {
    std::string name;    // as given
    std::string path;    // the file written: name, or the last target of its links
    bool direct = false; // not a regular file: written in place
    bool exists = false; // a regular file is there and will be replaced
    mode_t mode = 0;     // permission bits of the committed file
    // Identity: the file there (direct or exists), else the folder that will
    // hold it and the name in that folder.
    dev_t dev = 0;
    ino_t ino = 0;
    std::string leaf;
};

/* Works out the target of an output name and checks that it can be written
 * there.  False when it cannot (a missing or read-only folder, a directory,
 * a read-only file), with the reason in *why.  Read-only is what the
 * permission bits say, for the superuser too: a file or folder that the
 * system refuses to the caller, or whose bits let no one write it, is
 * refused ("Permission denied"), although the system would let the
 * superuser write it.  Marking a file read-only is how a user keeps it from
 * being replaced, and a conversion run as the superuser honours that.  A
 * target that is not a regular file is written as the system allows. */
bool ResolveOutput(const std::string &name, OutputTarget *target, std::string *why);

// Whether two targets are one file, so that one output would overwrite the
// other.  Targets written directly (a device, a pipe) never clash.
bool SameTarget(const OutputTarget &a, const OutputTarget &b);

// Whether a target is the existing file described by st (an input, say).
bool TargetIsFile(const OutputTarget &target, const struct stat &st);

// A hidden temporary's entry in the list the signal handler empties (the
// module's own).
struct HiddenTemporary;

class OutputFile {
  public:
    OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile(); // gives the output up (Abort)

    // How a file is written aside.
    enum class Aside {
        unnamed, // an unnamed file where the file system allows it, else a hidden temporary
        named,   // a hidden temporary: for a writer whose library must open the file by a real name
    };
    // Creates the file aside in the target's folder (or opens a direct
    // target).
    bool Open(const OutputTarget &target, std::string *why, Aside aside = Aside::unnamed);
    // The stream to write to, while the file is open; it may also be read
    // from (its descriptor is open for reading and writing).
    FILE *fp() const { return fp_; }
    bool is_open() const { return fp_ != nullptr; }
    // Whether writes go straight to the target (nothing is renamed).
    bool direct() const { return target_.direct; }
    const std::string &name() const { return target_.name; }
    // A path for a writer that opens the file being written aside by name
    // while the stream stays open; empty for a target written directly.  It
    // keeps an unnamed file unnamed: /proc/self/fd/N, which opens it while
    // its descriptor is open.  That is a link with no real name at its end,
    // which a library that resolves a name to its real path (HDF5's default
    // file driver does) refuses.  For a hidden temporary it is the
    // temporary's name.
    const std::string &fd_path() const { return temp_; }

    // Flushes the file, checking every step, and sets its permission bits;
    // the file waits aside for Commit or Abort.  A failure gives it up.
    bool Close(std::string *why);
    // Closes the file if still open and gives it the target's name (the
    // one-file case of CommitOutputs).  A failure gives the file up; the
    // name keeps its bytes.  An output with nothing open (never opened,
    // given up, or committed already) fails, saying which.  A failure once
    // the name is given (see CommitOutputs) sets *committed.
    bool Commit(std::string *why, bool *committed = nullptr);
    // Gives the output up: the file aside is removed and the name keeps
    // what it held.  Nothing to do after Commit.
    void Abort();
    // Whether the output has been given its name (or, written directly,
    // its bytes) by a commit.
    bool committed() const { return stage_ == Stage::committed; }

  private:
    friend bool CommitOutputs(std::span<OutputFile *const> files, std::string *why, size_t *failed,
                              bool *committed);

    // Where an output is in its life: only an open or closed one can commit.
    enum class Stage : unsigned char { unopened, open, closed, committed, given_up };

    OutputTarget target_;
    Stage stage_ = Stage::unopened;
    FILE *fp_ = nullptr;   // open for writing
    FILE *kept_ = nullptr; // an unnamed file after Close: flushed, held open until the commit
    bool unnamed_ = false; // written into an unnamed file (temp_ is its /proc/self/fd path)
    std::string temp_;     // the file aside, while it exists (see fd_path)
    std::unique_ptr<HiddenTemporary> listed_; // a hidden temporary's entry, while it exists
};

/* Commits several outputs as one step: closes every one still open, then,
 * holding an advisory lock on each folder they go to (taken in a fixed
 * order, so that runs committing into the same folders take turns and
 * cannot deadlock) and with the caught signals held, links every unnamed
 * file to a hidden name and checks the last close of each, and only then
 * renames them all onto their names.  A failure before the renames gives
 * every output up and leaves every name with its old bytes; *failed is then
 * the index of the output that failed, *why the reason.  Outputs written
 * directly are only closed.  An output with nothing open (never opened,
 * given up, committed already) fails the commit of all before anything is
 * done.
 *
 * A rename in a folder that took a link a moment before hardly ever fails;
 * should one fail, the outputs before it keep their new names (committed()
 * tells them) and the rest are given up, keeping their old bytes.
 *
 * *committed (when given) says whether every output took its name.  After
 * that only the removal of the files replaced (whose bytes wait under a
 * hidden name in the folder) and closes are left (of the folders, and of
 * the files replaced, held open until then); one that fails cannot take
 * the outputs back, but fails the call all the same, with *committed true,
 * *failed an output concerned and *why what failed and the system's
 * reason ("closing its folder failed: Input/output error", "the file it
 * replaced could not be removed: its bytes are in ./.st.txt.Ab12Cd:
 * Permission denied"). */
bool CommitOutputs(std::span<OutputFile *const> files, std::string *why, size_t *failed, bool *committed = nullptr);

// Installs the signal handling described above; call once, early in main.
// Signals that the process was started with ignored stay ignored.
void CatchSignalsForOutputs();
