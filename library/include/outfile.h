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
 * An OutputFile then writes into a new hidden temporary in the target's
 * folder (".NAME.XXXXXX"), and Commit renames it onto the name once every
 * write and the close have succeeded.  Until then the name keeps whatever it
 * held: after a failure, an Abort or a kill at any moment it holds either
 * its old bytes or the complete new file.  A replaced file's permission bits
 * carry over; a new file gets those fopen would give it.  A target that is
 * not a regular file (a pipe, a terminal, /dev/null, anything under /dev or
 * /proc) is written directly, as it cannot be replaced.
 *
 * CatchSignalsForOutputs makes SIGINT, SIGTERM, SIGHUP and SIGPIPE remove
 * the temporaries that are still open before the process ends by the same
 * signal, and turns a file-size limit (SIGXFSZ) into a write error.
 *
 * Failures are returned, never reported here: a function that fails returns
 * false and leaves the reason (the system's words, as strerror gives them)
 * in *why.
 */
#pragma once

#include <cstdio>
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

// Works out the target of an output name and checks that it can be written
// there.  False when it cannot (a missing or read-only folder, a directory,
// a read-only file), with the reason in *why.
bool ResolveOutput(const std::string &name, OutputTarget *target, std::string *why);

// Whether two targets are one file, so that one output would overwrite the
// other.  Targets written directly (a device, a pipe) never clash.
bool SameTarget(const OutputTarget &a, const OutputTarget &b);

// Whether a target is the existing file described by st (an input, say).
bool TargetIsFile(const OutputTarget &target, const struct stat &st);

class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile() { Abort(); }

    // Creates the temporary beside the target (or opens a direct target).
    bool Open(const OutputTarget &target, std::string *why);
    // The stream to write to, while the file is open.
    FILE *fp() const { return fp_; }
    bool is_open() const { return fp_ != nullptr; }
    // Whether writes go straight to the target (nothing is renamed).
    bool direct() const { return target_.direct; }
    const std::string &name() const { return target_.name; }
    // The temporary being written, for a writer that opens it by name;
    // empty for a target written directly.
    const std::string &temp_path() const { return temp_; }

    // Flushes and closes the file, checking every step; the temporary stays
    // until Commit or Abort.  A failure removes it.
    bool Close(std::string *why);
    // Closes the file if still open and renames the temporary onto the
    // target.  A failure removes the temporary; the name keeps its bytes.
    bool Commit(std::string *why);
    // Gives the output up: the temporary is removed and the name keeps
    // what it held.  Nothing to do after Commit.
    void Abort();

  private:
    OutputTarget target_;
    FILE *fp_ = nullptr;
    std::string temp_; // the temporary's path, while it exists
    int slot_ = -1;    // its entry in the table the signal handler empties
};

// Installs the signal handling described above; call once, early in main.
// Signals that the process was started with ignored stay ignored.
void CatchSignalsForOutputs();
